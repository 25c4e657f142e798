add_executable(app_process_tests process_test.cpp)
target_link_libraries(app_process_tests PRIVATE app::process GTest::gtest_main)
gtest_discover_tests(app_process_tests DISCOVERY_MODE PRE_TEST)
