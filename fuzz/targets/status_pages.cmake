ordanix_fuzz_target(fuzz_status_pages
  SOURCES targets/status_pages.cpp metric/client/stats.cpp base/quote.cpp base/json.cpp base/utf8.cpp)
