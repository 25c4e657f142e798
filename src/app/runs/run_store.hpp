// Where run records live: the interface every store implements (SQLite on one
// machine now, PostgreSQL shared by several later), in plain values only.
// A store is synchronous and used from one thread, its own; the event loop
// reaches it through RunRecords, which calls it on a worker thread.
//
//   std::unique_ptr<RunStore> store = SqliteRunStore::open(path);
//   RunRecord run = store->create(new_run, now).record;
//   store->append_output({{run.id, OutputStream::kStdout, "hello"}}, {});
//
// Every method throws StoreError (or a subclass) when the store itself fails
// (disk full, locked past its timeout); expected outcomes are return values.
// Times are passed in, so that callers and tests decide what "now" is.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/runs/run_record.hpp"
#include "base/errors.hpp"

namespace app::runs {

ERRORS_DEFINE(StoreError, errors::Error, "RunStore::StoreError");
// The store cannot be reached now (a database server down); a later call may succeed.
ERRORS_DEFINE(StoreUnavailable, StoreError, "RunStore::StoreUnavailable");

inline constexpr std::int64_t kDefaultMaxOutputBytes = 1 << 20;

struct NewRun {
  std::string id;  // make_run_id()
  std::string strategy;
  std::string query = "{}";
  std::string body = "null";
  bool detached = false;
  std::string instance_id;
  std::int64_t max_output_bytes = kDefaultMaxOutputBytes;
  std::optional<std::string> idempotency_key;
};

struct CreateResult {
  enum class Status {
    kCreated,      // a new record
    kExisting,     // the key was used before for the same request: that record
    kKeyConflict,  // the key was used before for another request: that record
  };
  Status status = Status::kCreated;
  RunRecord record;
};

enum class OutputStream { kStdout = 1, kStderr = 2 };

// One line to store (appended after the run's last stored line).
struct LineToStore {
  std::string run_id;
  OutputStream stream = OutputStream::kStdout;
  std::string text;
};

// Lines a writer dropped for a run before they reached the store (over the
// run's bound, or memory): the record then says truncated.
struct DroppedLines {
  std::string run_id;
  std::int64_t lines = 0;
};

struct AppendResult {
  std::int64_t stored = 0;
  std::int64_t dropped = 0;  // here, over their run's byte bound (not those of `dropped`)
  std::int64_t unknown = 0;  // for runs not in the store (deleted)
};

// The changes of records and the output made in one turn of the loop, for
// one transaction. They are applied in the order of these members (creates,
// starts, output, ends), which is the order of any one run's own changes.
struct RunChanges {
  struct Create {
    NewRun run;
    Timestamp at;
  };
  struct Start {
    std::string id;
    std::optional<std::int64_t> pid;
    std::optional<std::int64_t> pid_start_time;
    Timestamp at;
  };
  struct End {
    std::string id;
    Outcome outcome;
    Timestamp at;
  };
  std::vector<Create> creates;
  std::vector<Start> starts;
  std::vector<LineToStore> lines;
  std::vector<DroppedLines> dropped;
  std::vector<End> ends;

  bool empty() const noexcept {
    return creates.empty() && starts.empty() && lines.empty() && dropped.empty() && ends.empty();
  }
};

// What create(), mark_started(), append_output() and finish() would have
// returned for each change, in the order given.
struct RunChangesResult {
  std::vector<CreateResult> created;
  std::vector<bool> started;
  AppendResult output;
  std::vector<bool> ended;
};

struct StoredLine {
  std::int64_t line = 0;  // from 1
  OutputStream stream = OutputStream::kStdout;
  std::string text;

  friend bool operator==(const StoredLine&, const StoredLine&) = default;
};

struct ListQuery {
  std::optional<std::string> strategy;
  std::optional<RunState> state;
  std::size_t limit = 50;             // at most kMaxListLimit
  std::optional<std::string> before;  // a run id: only runs created before it
};
inline constexpr std::size_t kMaxListLimit = 1000;

struct ListPage {
  std::vector<RunRecord> runs;  // newest first
  // The `before` of the next page, when there may be one.
  std::optional<std::string> next_before;
};

enum class CancelResult { kRequested, kEnded, kNotFound };
enum class EraseResult { kErased, kNotEnded, kNotFound };

struct SweepPolicy {
  std::size_t keep_ended = 10000;  // ended runs kept, newest by end
  std::chrono::milliseconds max_age = std::chrono::days(30);
  // Runs of instances silent that long are lost.
  std::chrono::milliseconds heartbeat_timeout = std::chrono::seconds(60);
};

struct LostRun {
  std::string id;
  std::string instance_id;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> pid_start_time;
};

struct SweepResult {
  std::int64_t erased_by_count = 0;
  std::int64_t erased_by_age = 0;
  std::vector<LostRun> lost;  // marked lost by this sweep, not by an earlier one
};

class RunStore {
 public:
  virtual ~RunStore() = default;

  // A record in state queued; with an idempotency key already used, the earlier record.
  virtual CreateResult create(const NewRun& run, Timestamp now) = 0;
  // queued -> running; false when the run is not queued.
  virtual bool mark_started(const std::string& id, std::optional<std::int64_t> pid,
                            std::optional<std::int64_t> pid_start_time, Timestamp now) = 0;
  // Stores a batch of lines (for one run or several) in one transaction,
  // each run's lines in order, up to each run's byte bound.
  virtual AppendResult append_output(const std::vector<LineToStore>& lines,
                                     const std::vector<DroppedLines>& dropped) = 0;
  // -> ended with `outcome`; false when it had ended already or is unknown.
  virtual bool finish(const std::string& id, const Outcome& outcome, Timestamp now) = 0;
  // All of `changes` in one transaction: each of the calls above costs one.
  virtual RunChangesResult write(const RunChanges& changes) = 0;
  virtual std::optional<RunRecord> get(const std::string& id) = 0;
  virtual ListPage list(const ListQuery& query) = 0;
  // At most `max_count` stored lines from line `from_line` (1 is the first) on.
  virtual std::vector<StoredLine> read_output(const std::string& id, std::int64_t from_line,
                                              std::size_t max_count) = 0;
  // Marks the run for cancelling; its owning instance acts on it.
  virtual CancelResult request_cancel(const std::string& id) = 0;
  // The unended runs of `instance_id` that someone asked to cancel.
  virtual std::vector<std::string> cancel_requests(const std::string& instance_id) = 0;
  // Removes an ended run and its output.
  virtual EraseResult erase(const std::string& id) = 0;
  // Says `instance_id` is alive at `now`.
  virtual void heartbeat(const std::string& instance_id, Timestamp now) = 0;
  // Retention and lost runs; see SweepPolicy.
  virtual SweepResult sweep(const SweepPolicy& policy, Timestamp now) = 0;
};

}  // namespace app::runs
