# The test framework's headers, compiled once for all the tests of a build rather than in every
# test file (about 5 s of each file's compile time).
if(VEXLORA_BUILD_TESTS)
  add_library(vexlora_test_headers OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_headers.cpp)
  target_link_libraries(vexlora_test_headers PRIVATE GTest::gmock)
  target_precompile_headers(vexlora_test_headers PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
endif()

# vexlora_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#              [RESOURCE_LOCK <name>])
# Adds one GoogleTest executable and registers its cases with CTest. Tests run from the
# repository root so that they find the test servers under tests/. Give one label: the discovered
# cases lose all but the first of a list. The target <label>_tests builds every test of a label,
# so that a build for `ctest -L <label>` cannot leave one out. Cases that share something no test
# can make its own (the Windows registry of the one Wine prefix) hold RESOURCE_LOCK, so that CTest
# runs them one at a time.
function(vexlora_test)
  if(NOT VEXLORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_precompile_headers(${T_NAME} REUSE_FROM vexlora_test_headers)
  set(resource_lock)
  if(T_RESOURCE_LOCK)
    set(resource_lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  # A cross-built test lists its cases when ctest starts, in the booted Wine prefix, not while
  # the build runs.
  if(CMAKE_CROSSCOMPILING)
    set(discovery_mode PRE_TEST)
  else()
    set(discovery_mode POST_BUILD)
  endif()
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS "${T_LABELS}" ${resource_lock}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE ${discovery_mode})
  foreach(label IN LISTS T_LABELS)
    vexlora_label_builds(${label} ${T_NAME})
  endforeach()
endfunction()

# vexlora_label_builds(<label> <targets...>)
# Makes the target <label>_tests build these targets too: what a test of the label that is not a
# GoogleTest executable runs.
function(vexlora_label_builds label)
  if(NOT TARGET ${label}_tests)
    add_custom_target(${label}_tests)
  endif()
  add_dependencies(${label}_tests ${ARGN})
endfunction()
