# The build's version description: `git describe` at configure time, a fixed fallback without git.
set(PROJECT_BUILD_VERSION "${PROJECT_VERSION}")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --always --dirty
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _describe RESULT_VARIABLE _describe_rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_describe_rc EQUAL 0 AND _describe)
    set(PROJECT_BUILD_VERSION "${_describe}")
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_version.h.in ${CMAKE_BINARY_DIR}/generated/build_version.h @ONLY)

# Link build_version to include "build_version.h" (BUILD_VERSION_TEXT).
add_library(build_version INTERFACE)
target_include_directories(build_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
