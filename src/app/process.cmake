# Child processes for strategies: posix_spawn with pipes, exit through a pidfd.
add_library(app_process process.cpp detail/printable.cpp)
add_library(app::process ALIAS app_process)
target_include_directories(app_process PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(app_process PUBLIC errors::errors Boost::headers Threads::Threads)
