# The strategy endpoint through the real server against the floor of spawning.
add_executable(app_bench_trivial_strategy endpoint_trivial_strategy.cpp)
add_executable(app_endpoint_bench endpoint_bench.cpp)
target_link_libraries(app_endpoint_bench PRIVATE benchmark::benchmark)
target_compile_definitions(app_endpoint_bench PRIVATE
  TRIVIAL_STRATEGY="$<TARGET_FILE:app_bench_trivial_strategy>"
  STRATEGY_SERVER="$<TARGET_FILE:strategy-server>")
add_dependencies(app_endpoint_bench app_bench_trivial_strategy strategy-server)
