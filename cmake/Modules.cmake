# vexlora_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# Adds one GoogleTest executable and registers its cases with CTest. Tests run from the
# repository root so that they find the test servers under tests/. Give one label: the discovered
# cases lose all but the first of a list. The target <label>_tests builds every test of a label,
# so that a build for `ctest -L <label>` cannot leave one out.
function(vexlora_test)
  if(NOT VEXLORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
  foreach(label IN LISTS T_LABELS)
    if(NOT TARGET ${label}_tests)
      add_custom_target(${label}_tests)
    endif()
    add_dependencies(${label}_tests ${T_NAME})
  endforeach()
endfunction()
