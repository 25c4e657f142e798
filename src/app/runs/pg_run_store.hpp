// The run store that several machines share: a PostgreSQL database, reached
// through libpq with one connection per store object, so server instances on
// different hosts see, follow and cancel each other's runs.
//
//   auto store = app::runs::PgRunStore::open("postgresql://runs@db.internal/runs");
//
// The schema is brought up to date (see migrations.hpp) at the first
// connection, under an advisory lock so that instances starting together do
// not race. A lost connection is tried again on later calls, with a growing
// pause between tries; meanwhile every call throws StoreUnavailable at once.
// No message of the store shows the password of the URI.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/runs/run_store.hpp"

namespace app::runs {

// `uri` with the password (in the user part or a password= parameter)
// replaced by "***", for messages and logs.
std::string redact_uri(std::string_view uri);

// Whether `text` names a PostgreSQL database (postgresql:// or postgres://).
bool is_postgres_uri(std::string_view text);

class PgRunStore final : public RunStore {
 public:
  struct Options {
    // For a URI that sets no connect_timeout.
    std::chrono::seconds connect_timeout = std::chrono::seconds(5);
    // Pauses between tries to reconnect: from the first, doubling up to the last.
    std::chrono::milliseconds first_retry = std::chrono::milliseconds(250);
    std::chrono::milliseconds max_retry = std::chrono::seconds(10);
    // At most this many ended runs erased by one sweep.
    std::size_t max_erase_per_sweep = 1000;
  };

  // A store for `uri` that connects at its first call; throws StoreError
  // when libpq cannot parse the URI.
  static std::unique_ptr<PgRunStore> make(const std::string& uri, const Options& options);
  // As make(), connected and migrated now (or throwing StoreUnavailable).
  static std::unique_ptr<PgRunStore> open(const std::string& uri, const Options& options);
  static std::unique_ptr<PgRunStore> open(const std::string& uri) { return open(uri, Options()); }
  ~PgRunStore() override;

  // Connects (or reconnects) and migrates, unless connected already.
  void connect();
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
  explicit PgRunStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace app::runs
