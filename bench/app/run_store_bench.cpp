// Storing output lines in the SQLite run store: 200,000 lines of 80 bytes in
// batches, as the loop's batcher hands them over. Reports lines per second and
// database bytes per stored line (file plus its write-ahead log).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/runs/run_id.hpp"
#include "app/runs/sqlite_run_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app::runs;

constexpr int kLines = 200'000;

std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

void BM_StoreOutputLines(benchmark::State& state) {
  const auto batch_size = static_cast<std::size_t>(state.range(0));
  const int runs = static_cast<int>(state.range(1));
  std::string dir = (fs::temp_directory_path() / "run-store-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string line(80, 'x');
  double bytes_per_line = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path path = fs::path(dir) / "runs.db";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
    auto store = SqliteRunStore::open(path);
    std::vector<std::string> ids;
    for (int i = 0; i < runs; ++i) {
      NewRun run;
      run.id = make_run_id();
      run.strategy = "bench";
      run.instance_id = "bench";
      run.max_output_bytes = std::int64_t{1} << 40;
      ids.push_back(store->create(run, Timestamp{}).record.id);
    }
    std::vector<LineToStore> batch;
    state.ResumeTiming();
    // Lines of the runs interleaved, as concurrent runs print them.
    for (int i = 0; i < kLines; ++i) {
      batch.push_back({ids[i % runs], OutputStream::kStdout, line});
      if (batch.size() == batch_size || i + 1 == kLines) {
        store->append_output(batch, {});
        batch.clear();
      }
    }
    state.PauseTiming();
    store.reset();  // the last connection checkpoints the log into the file
    bytes_per_line =
        static_cast<double>(size_or_zero(path) + size_or_zero(path.string() + "-wal")) / kLines;
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.counters["lines/s"] =
      benchmark::Counter(kLines, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["db_bytes/line"] = bytes_per_line;
}
BENCHMARK(BM_StoreOutputLines)
    ->ArgNames({"batch", "runs"})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({1000, 16})
    ->Args({10000, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
