# Builds the Debian package once for all package tests: cmake -DCPACK=<cpack>
# -DCONFIG=<CPackConfig.cmake> -DOUT=<dir> -P build_package.cmake
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${CPACK} -G DEB --config ${CONFIG} -B ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${rc})")
endif()
