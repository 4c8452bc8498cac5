# Shared helpers for the subsystem folders.

# pelidor_add_test(NAME SOURCES src... [LIBS lib...])
# One GoogleTest binary per module; its cases are discovered when CTest runs so that a
# sanitizer build never executes test binaries at build time.
function(pelidor_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE pelidor_warnings)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "PELIDOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
