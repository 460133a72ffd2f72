# ordanix_module(<name> DEPS <targets...>): the static library ordanix_<name> made
# of every .cpp in src/<name> (sub-folders included), headers beside their sources,
# included as "<module>/<file>.h".
function(ordanix_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A module that has no code yet still gets a target, so that its users link.
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(ordanix_${name} STATIC ${sources})
  ordanix_module_headers(ordanix_${name} ${name})
  target_link_libraries(ordanix_${name} PUBLIC ${ARG_DEPS})
endfunction()

# ordanix_module_headers(<target> <folder>): what of src/<folder> the target and
# its users may include. Its users see the headers outside internal/ only: they
# reach them through a tree of links made here, so that including another
# module's internal header fails to compile. The module's own sources see all of
# its folder. Every other module is reached through its own public tree.
function(ordanix_module_headers target folder)
  set(src ${CMAKE_SOURCE_DIR}/src/${folder})
  set(pub ${CMAKE_BINARY_DIR}/include/public/${folder})
  set(priv ${CMAKE_BINARY_DIR}/include/private/${folder})
  file(REMOVE_RECURSE ${pub})
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${src} ${src}/*.h)
  foreach(h ${headers})
    if(h MATCHES "(^|/)internal/")
      continue()
    endif()
    get_filename_component(dir ${pub}/${folder}/${h} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${src}/${h} ${pub}/${folder}/${h} SYMBOLIC)
  endforeach()
  file(MAKE_DIRECTORY ${pub} ${priv})
  if(NOT EXISTS ${priv}/${folder})
    file(CREATE_LINK ${src} ${priv}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PRIVATE ${priv} PUBLIC ${pub})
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
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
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
