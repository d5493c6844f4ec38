# Helpers every deliverable folder uses.
#
# add_component_library(<target> SHARED|STATIC|OBJECT
#     SOURCES <files...>
#     [OUTPUT_NAME <name>]            file name without "lib" and suffix
#     [PUBLIC_LIBS <targets...>]      linked and passed on to users
#     [PRIVATE_LIBS <targets...>]
#     [PRIVATE_INCLUDE_DIRS <dirs...>])
# The folder's include/ directory is the library's public include directory. Symbols are hidden
# unless a header marks them for export with __attribute__((visibility("default"))).
function(add_component_library target kind)
  cmake_parse_arguments(A "" "OUTPUT_NAME" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;PRIVATE_INCLUDE_DIRS" ${ARGN})
  add_library(${target} ${kind} ${A_SOURCES})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(A_PRIVATE_INCLUDE_DIRS)
    target_include_directories(${target} PRIVATE ${A_PRIVATE_INCLUDE_DIRS})
  endif()
  target_link_libraries(${target} PUBLIC ${A_PUBLIC_LIBS} PRIVATE project_options ${A_PRIVATE_LIBS})
  if(A_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
endfunction()

# add_component_program(<target> SOURCES <files...> [LIBS <targets...>])
function(add_component_program target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE project_options ${A_LIBS})
endfunction()

# add_component_test(<target> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                    [ENVIRONMENT <VAR=value...>] [TIMEOUT <seconds>])
# One GoogleTest executable; each test case becomes a CTest test (discovered when ctest runs).
# Label a test executable `slow` when its cases must wait seconds.
function(add_component_test target)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  # A time-out only ends a hung case: on a busy machine (CI beside other builds) a case takes several
  # times what it takes alone, as does listing the cases under the sanitizers.
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE project_options ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set(_props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND _props LABELS "${A_LABELS}")
  endif()
  if(A_ENVIRONMENT)
    # Test discovery passes on one ENVIRONMENT entry only, so the variables are set by `env` in front
    # of the test executable (for discovery and for every case).
    # A wrapper already set as the emulator (the CAN namespace wrapper) runs behind `env`.
    get_target_property(_wrapper ${target} CROSSCOMPILING_EMULATOR)
    set(_emulator env ${A_ENVIRONMENT})
    if(_wrapper)
      list(APPEND _emulator ${_wrapper})
    endif()
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${_emulator}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES ${_props})
endfunction()

# add_fuzz_target(<target> SOURCES <files...> [LIBS <targets...>])
# The source defines LLVMFuzzerTestOneInput. With BUILD_FUZZ it is a libFuzzer binary in
# <build>/fuzzbin; in every other build it replays its seed corpus (corpus/<target>/ beside the
# CMakeLists.txt that adds it) as a CTest test, so the seeds stay crash-free under the sanitizers.
function(add_fuzz_target target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE project_options ${A_LIBS} scratch_watch)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzbin)
  set(_corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${target})
  if(BUILD_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/driver/replay_main.cpp)
    if(BUILD_TESTING AND EXISTS ${_corpus})
      add_test(NAME fuzz.${target} COMMAND ${target} ${_corpus})
      set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT 600)
    endif()
  endif()
endfunction()
