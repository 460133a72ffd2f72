ordanix_fuzz_target(fuzz_env_file
  SOURCES targets/env_file.cpp config/env_file.cpp common/read_file.cpp common/error.cpp common/stdout.cpp)
