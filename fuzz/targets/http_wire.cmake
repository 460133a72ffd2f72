# The reply reader of the plain-http RPC path, whole and piece by piece.
ordanix_fuzz_target(fuzz_http_wire
  SOURCES targets/http_wire.cpp rpcs/http_wire.cpp base/error.cpp)
