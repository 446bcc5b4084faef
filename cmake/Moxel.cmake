# Helpers shared by every component: one static library per component and one
# test binary per component, each test case registered as its own ctest test.

function(moxel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(MOXEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# moxel_component(<name> SOURCES ... DEPS ...) -> static library moxel_<name>
function(moxel_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(moxel_${name} STATIC ${ARG_SOURCES})
  target_include_directories(moxel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(moxel_${name} PUBLIC ${ARG_DEPS})
  moxel_warnings(moxel_${name})
endfunction()

# moxel_tests(<name> SOURCES ... DEPS ... [PROPERTIES <ctest property> <value> ...])
#   -> test binary moxel_<name>_test. PROPERTIES apply to every test case of the binary, e.g.
#   LABELS and RESOURCE_LOCK for tests that share a system resource.
function(moxel_tests name)
  if(NOT MOXEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(moxel_${name}_test ${ARG_SOURCES})
  target_link_libraries(moxel_${name}_test PRIVATE ${ARG_DEPS} moxel_testing GTest::gmock
                        GTest::gtest_main)
  moxel_warnings(moxel_${name}_test)
  gtest_discover_tests(moxel_${name}_test
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "MOXEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${ARG_PROPERTIES})
endfunction()

# moxel_fuzz(<thing> [MAX_LEN <bytes>] [ARGS <libFuzzer flags>...] DEPS ...) for
# src/<component>/<thing>_fuzz.cpp, whose seed
# corpus is src/<component>/fuzz/<thing>/ and whose optional dictionary is
# src/<component>/fuzz/<thing>.dict. With MOXEL_FUZZ the file becomes a libFuzzer binary
# (fuzz_<component>_<thing>, listed in fuzz-targets.tsv for scripts/fuzz); in the normal test build
# it becomes a replay binary and one ctest test feeding it every corpus file, so each input ever
# saved there, crash cases included, keeps running under the sanitizers of that build.
function(moxel_fuzz thing)
  cmake_parse_arguments(ARG "" "MAX_LEN" "DEPS;ARGS" ${ARGN})
  get_filename_component(component "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set(name "${component}_${thing}")
  set(source "${CMAKE_CURRENT_SOURCE_DIR}/${thing}_fuzz.cpp")
  set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${thing}")
  set(dict "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${thing}.dict")
  if(NOT EXISTS "${corpus}")
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus folder ${corpus}")
  endif()
  if(NOT EXISTS "${dict}")
    set(dict "-")  # a column of its own: scripts/fuzz splits the list on tabs
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  if(MOXEL_FUZZ)
    add_executable(fuzz_${name} EXCLUDE_FROM_ALL "${source}")
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                  "${PROJECT_BINARY_DIR}/fuzz-targets")
    set_property(GLOBAL APPEND PROPERTY MOXEL_FUZZ_TARGETS
      "${name}\t$<TARGET_FILE:fuzz_${name}>\t${corpus}\t${dict}\t${ARG_MAX_LEN}\t${ARG_ARGS}")
    set_property(GLOBAL APPEND PROPERTY MOXEL_FUZZ_BINARIES fuzz_${name})
  elseif(MOXEL_BUILD_TESTS)
    add_executable(moxel_${name}_fuzz_replay "${source}"
                   "${PROJECT_SOURCE_DIR}/src/testing/fuzz_replay_main.cpp")
    target_link_libraries(moxel_${name}_fuzz_replay PRIVATE ${ARG_DEPS})
    moxel_warnings(moxel_${name}_fuzz_replay)
    add_test(NAME FuzzReplay.${name} COMMAND moxel_${name}_fuzz_replay "${corpus}")
  endif()
endfunction()

# Writes the list scripts/fuzz reads (name, binary, corpus, dictionary, largest input) and the
# target that builds every fuzz binary. Called once, after every component is added.
function(moxel_fuzz_finish)
  if(NOT MOXEL_FUZZ)
    return()
  endif()
  get_property(rows GLOBAL PROPERTY MOXEL_FUZZ_TARGETS)
  get_property(binaries GLOBAL PROPERTY MOXEL_FUZZ_BINARIES)
  list(JOIN rows "\n" text)
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/fuzz-targets.tsv" CONTENT "${text}\n")
  add_custom_target(moxel_fuzz_all DEPENDS ${binaries})
endfunction()
