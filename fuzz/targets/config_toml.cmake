find_package(PkgConfig REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
ordanix_fuzz_target(fuzz_config_toml
  SOURCES targets/config_toml.cpp config/decode.cpp config/toml_text.cpp base/fs.cpp
  LIBS PkgConfig::TOMLPP)
