add_executable(skiff_text_tests json_test.cpp form_decoder_test.cpp)
target_link_libraries(skiff_text_tests PRIVATE skiff::text GTest::gtest_main)
gtest_discover_tests(skiff_text_tests DISCOVERY_MODE PRE_TEST)
