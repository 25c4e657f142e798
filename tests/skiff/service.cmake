# Request logging, chain assembly and response completion of the framework.
add_executable(skiff_service_tests ${CMAKE_CURRENT_SOURCE_DIR}/service_test.cpp)
target_include_directories(skiff_service_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/server_core)
target_link_libraries(skiff_service_tests PRIVATE skiff::skiff GTest::gtest_main)
gtest_discover_tests(skiff_service_tests DISCOVERY_MODE PRE_TEST)
