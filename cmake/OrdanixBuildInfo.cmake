# The four values of the build line: version, source revision, build time (UTC,
# ISO 8601) and builder, fixed when the program is configured.
#
# The build time is taken anew only when the version or the revision changes, so
# that configuring an unchanged tree leaves build_info.h (and everything that
# includes it) as it was.
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE ORDANIX_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT ORDANIX_COMMIT)
  set(ORDANIX_COMMIT "unknown")
endif()
set(_stamp_key "${PROJECT_VERSION}-${ORDANIX_COMMIT}")
if(NOT DEFINED CACHE{ORDANIX_BUILD_TIME_KEY} OR NOT ORDANIX_BUILD_TIME_KEY STREQUAL _stamp_key)
  string(TIMESTAMP _now "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(ORDANIX_BUILD_TIME_KEY "${_stamp_key}" CACHE INTERNAL "version and revision the build time belongs to")
  set(ORDANIX_BUILD_TIME_VALUE "${_now}" CACHE INTERNAL "build time of that version and revision")
endif()
set(ORDANIX_BUILD_TIME "${ORDANIX_BUILD_TIME_VALUE}")
cmake_host_system_information(RESULT ORDANIX_BUILD_HOST QUERY HOSTNAME)
if(DEFINED ENV{USER})
  set(ORDANIX_BUILDER "$ENV{USER}@${ORDANIX_BUILD_HOST}")
else()
  set(ORDANIX_BUILDER "root@${ORDANIX_BUILD_HOST}")
endif()
# What the program and its body compare before the program hands over: the same
# tree, build type, sanitizer, revision and build time.
set(ORDANIX_BUILD_TOKEN "${CMAKE_BINARY_DIR}|${CMAKE_BUILD_TYPE}|${ORDANIX_SANITIZE}|${ORDANIX_COMMIT}|${ORDANIX_BUILD_TIME}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.h.in ${CMAKE_BINARY_DIR}/generated/build_info.h @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
