// Storing output lines in the run stores: 200,000 lines of 80 bytes in
// batches, as the loop's batcher hands them over. Reports lines per second and
// database bytes per stored line: for SQLite the file plus its write-ahead
// log; for PostgreSQL (a throwaway local cluster, when postgresql-15 is
// installed) the output table with its index.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/runs/pg_run_store.hpp"
#include "app/runs/run_id.hpp"
#include "app/runs/sqlite_run_store.hpp"
#include "pg_cluster.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app::runs;

constexpr int kLines = 200'000;

std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// `count` runs with no bound on their output.
std::vector<std::string> make_runs(RunStore& store, int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    NewRun run;
    run.id = make_run_id();
    run.strategy = "bench";
    run.instance_id = "bench";
    run.max_output_bytes = std::int64_t{1} << 40;
    ids.push_back(store.create(run, Timestamp{}).record.id);
  }
  return ids;
}

// kLines lines of the runs interleaved, as concurrent runs print them.
void store_lines(RunStore& store, const std::vector<std::string>& ids, std::size_t batch_size) {
  const std::string line(80, 'x');
  std::vector<LineToStore> batch;
  for (int i = 0; i < kLines; ++i) {
    batch.push_back({ids[i % ids.size()], OutputStream::kStdout, line});
    if (batch.size() == batch_size || i + 1 == kLines) {
      store.append_output(batch, {});
      batch.clear();
    }
  }
}

void BM_StoreOutputLines(benchmark::State& state) {
  const auto batch_size = static_cast<std::size_t>(state.range(0));
  const int runs = static_cast<int>(state.range(1));
  std::string dir = (fs::temp_directory_path() / "run-store-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  double bytes_per_line = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path path = fs::path(dir) / "runs.db";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
    auto store = SqliteRunStore::open(path);
    const std::vector<std::string> ids = make_runs(*store, runs);
    state.ResumeTiming();
    store_lines(*store, ids, batch_size);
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
void batch_sizes(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"batch", "runs"})
      ->Args({100, 1})
      ->Args({1000, 1})
      ->Args({1000, 16})
      ->Args({10000, 16})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}
BENCHMARK(BM_StoreOutputLines)->Apply(batch_sizes);

// The same into a fresh database of a local cluster (fsync off: the network
// round trips and the server's work, not the disk).
void BM_StoreOutputLinesPostgres(benchmark::State& state) {
  auto* cluster = app::runs::tests::PgCluster::get();
  if (!cluster) {
    state.SkipWithError(app::runs::tests::PgCluster::why_not().c_str());
    return;
  }
  const auto batch_size = static_cast<std::size_t>(state.range(0));
  const int runs = static_cast<int>(state.range(1));
  double bytes_per_line = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string uri = cluster->create_database();
    auto store = PgRunStore::open(uri);
    const std::vector<std::string> ids = make_runs(*store, runs);
    state.ResumeTiming();
    store_lines(*store, ids, batch_size);
    state.PauseTiming();
    const std::string size = cluster->query(uri.substr(uri.rfind('/') + 1),
                                            "SELECT pg_total_relation_size('run_output')");
    bytes_per_line = std::stod(size) / kLines;
    state.ResumeTiming();
  }
  state.counters["lines/s"] =
      benchmark::Counter(kLines, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["db_bytes/line"] = bytes_per_line;
}
BENCHMARK(BM_StoreOutputLinesPostgres)->Apply(batch_sizes);

}  // namespace
