# Command line and TLS context: compiled into the framework library, and into
# skiff_cli on their own so that their tests need nothing else of the framework.
set(SKIFF_CLI_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ssl.cpp)

add_library(skiff_cli ${SKIFF_CLI_SOURCES})
target_include_directories(skiff_cli PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(skiff_cli PUBLIC errors::errors Boost::headers OpenSSL::SSL OpenSSL::Crypto)
