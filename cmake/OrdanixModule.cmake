# ordanix_module(<name> DEPS <targets...>): the static library ordanix_<name> made
# of every .cpp in the calling directory (sub-folders included), headers beside
# their sources, included as "<module>/<file>.h" from src/.
function(ordanix_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A module that has no code yet still gets a target, so that its users link.
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(ordanix_${name} STATIC ${sources})
  target_include_directories(ordanix_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(ordanix_${name} PUBLIC ${ARG_DEPS})
endfunction()

# ordanix_test(<name> LABEL unit|integration SOURCES <files...> DEPS <targets...>
#              [FIXTURES_REQUIRED <fixture>])
# A GoogleTest program registered with CTest under its label.
function(ordanix_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;FIXTURES_REQUIRED" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  set(fixture)
  if(ARG_FIXTURES_REQUIRED)
    set(fixture FIXTURES_REQUIRED ${ARG_FIXTURES_REQUIRED})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ${fixture}
    # One variable per property: the discovery script splits a list value at ';'.
    ENVIRONMENT "ORDANIX_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "ORDANIX_BINARY_DIR=set:${CMAKE_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()
