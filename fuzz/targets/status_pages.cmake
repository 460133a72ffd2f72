ordanix_fuzz_target(fuzz_status_pages
  SOURCES targets/status_pages.cpp metric/client/stats.cpp common/quote.cpp common/json.cpp common/utf8.cpp)
