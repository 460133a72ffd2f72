# The four values of the build line: version, source revision, build time (UTC,
# ISO 8601) and builder, fixed when the program is configured.
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE ORDANIX_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT ORDANIX_COMMIT)
  set(ORDANIX_COMMIT "unknown")
endif()
string(TIMESTAMP ORDANIX_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
cmake_host_system_information(RESULT ORDANIX_BUILD_HOST QUERY HOSTNAME)
if(DEFINED ENV{USER})
  set(ORDANIX_BUILDER "$ENV{USER}@${ORDANIX_BUILD_HOST}")
else()
  set(ORDANIX_BUILDER "root@${ORDANIX_BUILD_HOST}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.h.in ${CMAKE_BINARY_DIR}/generated/build_info.h @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
