# project_options: what every target of the project links (language level, warnings as errors,
# linking only what is used).
add_library(project_options INTERFACE)
target_compile_features(project_options INTERFACE cxx_std_20)
target_compile_options(project_options INTERFACE -Wall -Wextra -Werror)
# g++ 12 reports false -Wrestrict overlaps inside libstdc++'s std::string at -O2 and above
# (string concatenation in optimised builds); the warning says nothing about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(project_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
# Link only what is called: a library nothing uses would still be mapped and loaded at every start
# (some toolchains do this by default, not all).
target_link_options(project_options INTERFACE LINKER:--as-needed)
