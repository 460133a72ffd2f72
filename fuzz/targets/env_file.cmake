ordanix_fuzz_target(fuzz_env_file
  SOURCES targets/env_file.cpp config/env_file.cpp base/read_file.cpp base/error.cpp base/stdout.cpp)
