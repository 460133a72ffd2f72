// A daemon body from "another build": its token differs from every real one.
extern "C" __attribute__((visibility("default"))) const char* ordanix_build_token() { return "another tree|Debug||0|0"; }

extern "C" __attribute__((visibility("default"))) int ordanix_daemon_main(int, char**) { return 42; }
