// Costs of the error path: a throw with its trace capture, turning a captured
// trace into lines, and parsing those lines.
#include <benchmark/benchmark.h>

#include <exception>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "tracer/backtrace.hpp"
#include "tracer/capture.hpp"

namespace {

// Throws from `depth` frames below the caller, so the capture walks that many.
[[gnu::noinline]] int throw_at_depth(int depth) {
  if (depth <= 0) throw errors::RuntimeError("deep");
  int result = throw_at_depth(depth - 1);
  benchmark::DoNotOptimize(result);  // no tail call: each level stays a frame
  return result + 1;
}

std::exception_ptr deep_exception(int depth) {
  try {
    throw_at_depth(depth);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::vector<std::string> lines_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return tracer::backtrace_lines(e);
  }
}

// The first symbolisation starts the helper, which loads the debug
// information; registered first so that nothing before it has paid for it.
void BM_FirstSymbolisation(benchmark::State& state) {
  for (auto _ : state) tracer::warm_up();
}
BENCHMARK(BM_FirstSymbolisation)->Iterations(1)->Unit(benchmark::kMillisecond);

// One throw and catch, with the capture the throw hook adds, `range(0)` frames
// below the benchmark loop.
void BM_ThrowCatchWithCapture(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    try {
      throw_at_depth(depth);
    } catch (const std::exception& e) {
      benchmark::DoNotOptimize(&e);
    }
  }
}
BENCHMARK(BM_ThrowCatchWithCapture)->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond);

// Symbolising a trace of 30 frames or more (the exception is not rethrown
// inside the loop, so its record stays in place): after the first round, the
// frames come from the cache of the blocking path.
void BM_Symbolise30Frames(benchmark::State& state) {
  auto error = deep_exception(20);
  std::size_t lines = 0;
  for (auto _ : state) {
    auto trace = lines_of(error);
    lines = trace.size();
    benchmark::DoNotOptimize(trace);
  }
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_Symbolise30Frames)->Unit(benchmark::kMicrosecond);

void BM_Parse30Lines(benchmark::State& state) {
  auto trace = lines_of(deep_exception(30));
  trace.resize(30);
  for (auto _ : state) {
    auto backtrace = tracer::parse(trace);
    benchmark::DoNotOptimize(backtrace);
  }
}
BENCHMARK(BM_Parse30Lines)->Unit(benchmark::kMicrosecond);

}  // namespace
