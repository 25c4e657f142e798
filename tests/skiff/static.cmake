# Static files over real loopback HTTP. The memory test moves a 1 GiB file and
# stays out of the main suite's way in its own binary.
if(TARGET skiff_static)
  add_executable(skiff_static_tests static_file_test.cpp)
  target_link_libraries(skiff_static_tests PRIVATE skiff_static ZLIB::ZLIB GTest::gtest_main)
  gtest_discover_tests(skiff_static_tests DISCOVERY_MODE PRE_TEST)

  add_executable(skiff_static_memory_tests static_memory_test.cpp)
  target_link_libraries(skiff_static_memory_tests PRIVATE skiff_static ZLIB::ZLIB GTest::gtest_main)
  gtest_discover_tests(skiff_static_memory_tests DISCOVERY_MODE PRE_TEST)
endif()
