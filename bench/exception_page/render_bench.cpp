// Rendering the developer page for a 30-frame trace whose frames point at real
// source files: once with fresh frames (each page reads its sources, as every
// failing request does) and once with frames whose contexts are already cached.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "exception_page/exception_page.hpp"
#include "tracer/backtrace.hpp"
#include "tracer/configuration.hpp"

namespace {

// Both benchmarks turn the same 30 synthetic trace lines into frames with tracer::parse, wrap them
// in fixed request data and render a page into a string. They differ in where the page is built:
// inside the timed loop for fresh frames, or once before it so that later iterations reuse the
// same frames. The root path serves twice, as prefix of the application lines and as the
// configuration's source path, so the two agree.
const std::string kRoot = SKIFF_SOURCE_ROOT;

// 30 trace lines: application frames in this checkout, standard-library
// headers, and frames without debug information.
std::vector<std::string> trace_lines() {
  // These 20 entries, the 5 runtime ones and the 5 without a file make up the 30 lines. Paths are
  // relative to kRoot, and several files appear more than once at different lines.
  const std::vector<std::pair<std::string, int>> app = {
      {"src/exception_page/exception_page.cpp", 120},
      {"src/exception_page/exception_page.cpp", 60},
      {"src/exception_page/detail/html.cpp", 10},
      {"src/exception_page/detail/style_sheet.cpp", 30},
      {"src/tracer/backtrace.hpp", 40},
      {"src/tracer/configuration.hpp", 20},
      {"src/errors/errors.cpp", 25},
      {"src/errors/errors.hpp", 30},
      {"bench/exception_page/render_bench.cpp", 20},
      {"tests/exception_page/exception_page_test.cpp", 200},
      {"tests/exception_page/helpers_test.cpp", 40},
      {"src/exception_page/exception_page.hpp", 50},
      {"src/exception_page/exception_page.cpp", 200},
      {"src/exception_page/detail/style_sheet.cpp", 90},
      {"src/errors/errors.cpp", 40},
      {"cmake/embed_assets.cmake", 30},
      {"tools/make_logo.py", 60},
      {"src/exception_page/exception_page.cpp", 150},
      {"src/exception_page/detail/html.cpp", 30},
      {"src/exception_page/exception_page.cpp", 90},
  };
  const std::vector<std::pair<std::string, int>> runtime = {
      {"/usr/include/c++/12/bits/stl_vector.h", 1123},
      {"/usr/include/c++/12/bits/basic_string.h", 400},
      {"/usr/include/c++/12/bits/stl_algo.h", 3000},
      {"/usr/include/c++/12/bits/shared_ptr_base.h", 300},
      {"/usr/include/c++/12/bits/invoke.h", 60},
  };
  std::vector<std::string> lines;
  // Entry 0 becomes kRoot plus "/src/exception_page/exception_page.cpp:120 in
  // 'skiff::handler_0(...)' at 0x55d0c3a1b2c4". The index keeps function names distinct even where
  // a file repeats.
  for (std::size_t i = 0; i < app.size(); ++i)
    lines.push_back(kRoot + "/" + app[i].first + ":" + std::to_string(app[i].second) +
                    " in 'skiff::handler_" + std::to_string(i) +
                    "(std::vector<std::string> const&)' at 0x55d0c3a1b2c4");
  // The runtime paths are absolute already, so they go in without the kRoot prefix.
  for (const auto& [path, line] : runtime)
    lines.push_back(path + ":" + std::to_string(line) +
                    " in 'std::__invoke_impl<void>()' at 0x55d0c3a1b2c4");
  // This form has a bracketed address, a symbol and an offset but no file and line, so there is no
  // source location to read.
  for (int i = 0; i < 5; ++i)
    lines.push_back("[0x7f3e2a1b2c4d] __libc_start_main_" + std::to_string(i) + " +128");
  return lines;
}

// Takes the frames by value and moves them on, so a caller passing a temporary doesn't pay for
// copying 30 frames.
exception_page::PageData page_data(std::vector<tracer::Backtrace::Frame> frames) {
  exception_page::PageData data;
  data.query_params = {{"x", "1"}, {"name", "alpha"}};
  data.response_headers = {{"X-Powered-By", {"Skiff"}}, {"Content-Type", {"text/html"}}};
  data.method = "POST";
  data.path = "/alpha";
  data.message = "Error executing process: 'strategies/alpha': No such file or directory";
  data.query_string = "x=1&name=alpha";
  data.frames = std::move(frames);
  data.title = "Error 500";
  data.request_uri = "localhost:3000/alpha";
  return data;
}

// Built on the first call and kept until the program exits, so a reference to it stays valid for
// as long as any page or frame in these benchmarks lives.
tracer::Configuration& bench_config() {
  static tracer::Configuration config = [] {
    tracer::Configuration c;
    c.src_path = kRoot;
    return c;
  }();
  return config;
}

// Parse, read every frame's sources, render: the cost of one failing request's page.
void BM_RenderPageFreshFrames(benchmark::State& state) {
  // Built before the loop, so putting the trace text together isn't part of the measured time.
  const std::vector<std::string> lines = trace_lines();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Parsing inside the loop gives every iteration new frames with nothing cached. Moving this
    // line out would turn the benchmark into the cached one. Destroying the page at the end of the
    // body is timed as well.
    exception_page::SkiffExceptionPage page(page_data(tracer::parse(lines, bench_config()).frames));
    std::string out;
    page.to_s(out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderPageFreshFrames)->Unit(benchmark::kMicrosecond);

// Rendering alone: the frames' contexts are cached after the first page.
void BM_RenderPageCachedContexts(benchmark::State& state) {
  // One page serves all iterations. The first iteration is timed too, so its cost is averaged in
  // with the later ones and weighs less as the iteration count grows.
  exception_page::SkiffExceptionPage page(
      page_data(tracer::parse(trace_lines(), bench_config()).frames));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new string each time, so the growth of the output buffer counts in both benchmarks alike.
    std::string out;
    page.to_s(out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderPageCachedContexts)->Unit(benchmark::kMicrosecond);

}  // namespace
