# Command-line options and the TLS context.
add_executable(skiff_cli_tests ${CMAKE_CURRENT_SOURCE_DIR}/cli_test.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/ssl_test.cpp)
target_link_libraries(skiff_cli_tests PRIVATE skiff_cli GTest::gtest_main)
gtest_discover_tests(skiff_cli_tests DISCOVERY_MODE PRE_TEST)
