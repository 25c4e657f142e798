# Spawning strategies: ChildProcess against a bare posix_spawn loop.
add_executable(app_bench_trivial_child trivial_child.cpp)
add_executable(app_process_bench process_bench.cpp)
target_link_libraries(app_process_bench PRIVATE app::process benchmark::benchmark_main)
target_compile_definitions(app_process_bench
  PRIVATE TRIVIAL_CHILD="$<TARGET_FILE:app_bench_trivial_child>")
add_dependencies(app_process_bench app_bench_trivial_child)
