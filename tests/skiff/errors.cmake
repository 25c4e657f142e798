# The exception handler and the fixed error pages.
add_executable(skiff_errors_tests ${CMAKE_CURRENT_SOURCE_DIR}/exception_handler_test.cpp
                                  ${CMAKE_CURRENT_SOURCE_DIR}/templates_test.cpp)
target_link_libraries(skiff_errors_tests PRIVATE skiff::skiff GTest::gtest_main)
gtest_discover_tests(skiff_errors_tests DISCOVERY_MODE PRE_TEST)
