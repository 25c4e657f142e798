// The run store of one machine: an SQLite file in WAL mode, which several
// processes (server instances) on that machine may open at once; readers do
// not wait for the writer, and writers wait for each other up to a timeout.
//
//   auto store = app::runs::SqliteRunStore::open("/var/lib/strategy-server/runs.db");
//
// The file is created with mode 0600 when missing, and its schema brought up
// to date (see migrations.hpp) at open. Commits are not synced to disk
// (synchronous=NORMAL): a power cut may lose the last moments of records, not
// the file.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "app/runs/run_store.hpp"

namespace app::runs {

class SqliteRunStore final : public RunStore {
 public:
  struct Options {
    // How long a write waits for another process's transaction.
    std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
    // At most this many ended runs erased by one sweep (it holds the write lock meanwhile).
    std::size_t max_erase_per_sweep = 1000;
  };

  static std::unique_ptr<SqliteRunStore> open(const std::filesystem::path& path,
                                              const Options& options);
  static std::unique_ptr<SqliteRunStore> open(const std::filesystem::path& path) {
    return open(path, Options());
  }
  ~SqliteRunStore() override;

  // The highest migration applied.
  int schema_version();

  CreateResult create(const NewRun& run, Timestamp now) override;
  bool mark_started(const std::string& id, std::optional<std::int64_t> pid,
                    std::optional<std::int64_t> pid_start_time, Timestamp now) override;
  AppendResult append_output(const std::vector<LineToStore>& lines,
                             const std::vector<DroppedLines>& dropped) override;
  bool finish(const std::string& id, const Outcome& outcome, Timestamp now) override;
  RunChangesResult write(const RunChanges& changes) override;
  std::optional<RunRecord> get(const std::string& id) override;
  ListPage list(const ListQuery& query) override;
  std::vector<StoredLine> read_output(const std::string& id, std::int64_t from_line,
                                      std::size_t max_count) override;
  CancelResult request_cancel(const std::string& id) override;
  std::vector<std::string> cancel_requests(const std::string& instance_id) override;
  EraseResult erase(const std::string& id) override;
  void heartbeat(const std::string& instance_id, Timestamp now) override;
  SweepResult sweep(const SweepPolicy& policy, Timestamp now) override;

 private:
  struct Impl;
  explicit SqliteRunStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace app::runs
