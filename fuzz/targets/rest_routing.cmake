# The REST routing layer, query readers, the origin allow-list, JSON bodies and
# message templates.
set(rest_locale_cpp ${CMAKE_CURRENT_BINARY_DIR}/rest_locale_files.cpp)
file(GLOB rest_locale_files ${ORDANIX_SRC}/api/locale/*.json)
list(SORT rest_locale_files)
add_custom_command(OUTPUT ${rest_locale_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${rest_locale_cpp} "-DFILES=${rest_locale_files}" -P ${ORDANIX_SRC}/api/locale/embed.cmake
  DEPENDS ${rest_locale_files} VERBATIM)
find_package(Threads REQUIRED)
ordanix_fuzz_target(fuzz_rest_routing
  SOURCES targets/rest_routing.cpp services/rest.cpp services/cors.cpp base/read_file.cpp api/errcode.cpp api/i18n.cpp base/escape.cpp runtime/executor.cpp http/http_server.cpp
          base/json.cpp base/utf8.cpp base/error.cpp ${rest_locale_cpp}
  LIBS Threads::Threads)
