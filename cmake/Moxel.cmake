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
