# project_options: what every target of the project links (language level, warnings, linking only what
# is used).
add_library(project_options INTERFACE)
target_compile_features(project_options INTERFACE cxx_std_20)
target_compile_options(project_options INTERFACE -Wall -Wextra)
# Warnings stop the developers' and CI's builds (`make test`, .ci/run), not a packager's: another compiler
# version or optimisation level finds warnings of its own, and those should not fail a release build.
if(WARNINGS_AS_ERRORS)
  target_compile_options(project_options INTERFACE -Werror)
endif()
# g++ 12 reports false -Wrestrict overlaps inside libstdc++'s std::string at -O2 and above
# (string concatenation in optimised builds); the warning says nothing about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(project_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
# Link only what is called: a library nothing uses would still be mapped and loaded at every start
# (some toolchains do this by default, not all).
target_link_options(project_options INTERFACE LINKER:--as-needed)
