// The event loop's side of the run store: every store call is awaited while
// it runs on a worker thread. Output lines are handed over without waiting;
// they and the records' changes (create, started, finish) made in one turn of
// the loop are written in one transaction, while the one before is written.
//
//   app::runs::RunRecords records(io.get_executor());
//   co_await records.open([path] { return app::runs::SqliteRunStore::open(path); });
//   auto created = co_await records.create(new_run);
//   records.append_line(id, app::runs::OutputStream::kStdout, line);  // never waits
//   co_await records.finish(id, app::runs::Outcome::status(0));
//   co_await records.close();
//
// Use it on the loop's thread only. Failures of the store while storing output
// are counted (errors(), error_to_log()), never thrown; the other calls throw
// them to their caller, and count them too. Await close() before destroying
// it: the flush of output in flight refers to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/runs/run_store.hpp"
#include "base/histogram.hpp"
#include "base/wait/event.hpp"
#include "base/wait/worker.hpp"

namespace app::runs {

class RunRecords {
 public:
  struct Options {
    // Bytes of output waiting for the store beyond which new lines are
    // dropped (and their runs marked truncated) until it catches up.
    std::size_t max_pending_bytes = 16 << 20;
    // The byte bound of runs appended to without a create() through here.
    std::int64_t default_max_output_bytes = kDefaultMaxOutputBytes;
    // How long changes nobody waits for (Wait::kLater, and output) may wait
    // for others to join their transaction: one transaction per run costs
    // about as much CPU as a short run itself. 0: written at the next turn.
    std::chrono::milliseconds gather_for{0};
    // Bytes of output in the batch being gathered beyond which it is written
    // at once: a run that prints much in a burst, or many that end a pause
    // of the log reader together, would otherwise gather megabytes that the
    // heap keeps for good once freed.
    std::size_t full_batch_bytes = 256 << 10;
  };
  // How soon a change is written: at the next turn of the loop (kSoon), or
  // within Options::gather_for (kLater, for changes only the store needs:
  // the record of a run whose client does not wait for it). Either way, a
  // later call of this object's reads, flush() and close() sees it.
  enum class Wait { kSoon, kLater };
  using StoreFactory = std::function<std::unique_ptr<RunStore>()>;
  template <typename T>
  using Awaitable = boost::asio::awaitable<T>;

  explicit RunRecords(boost::asio::any_io_executor loop) : RunRecords(std::move(loop), Options()) {}
  RunRecords(boost::asio::any_io_executor loop, Options options);
  RunRecords(const RunRecords&) = delete;
  RunRecords& operator=(const RunRecords&) = delete;
  ~RunRecords();

  // Makes the store on the worker (opening a database is file work).
  Awaitable<void> open(StoreFactory make_store);
  // Takes a store opened already: before the loop runs, where opening may block.
  void adopt(std::unique_ptr<RunStore> store) { store_ = std::move(store); }
  // Stores the output handed over so far, then closes the store on the worker.
  Awaitable<void> close();

  // The store's calls, with "now" taken on the loop when called.
  Awaitable<CreateResult> create(NewRun run, Wait wait = Wait::kSoon);
  Awaitable<bool> mark_started(std::string id, std::optional<std::int64_t> pid,
                               std::optional<std::int64_t> pid_start_time);
  // As above, with the start time measured on the worker (it reads /proc).
  Awaitable<bool> mark_started(std::string id, std::int64_t pid,
                               std::function<std::optional<std::int64_t>()> measure_start_time,
                               Wait wait = Wait::kSoon);
  // Stores the run's output handed over so far first, so that a reader who
  // sees the run ended sees all of it.
  Awaitable<bool> finish(std::string id, Outcome outcome, Wait wait = Wait::kSoon);
  // The same three changes for a caller who does not wait for them (the
  // records of a synchronous run): no task waits per change, they are
  // written within Options::gather_for, and a failure is counted as for
  // output. `written` runs on the loop once the finish is stored or failed.
  void create_later(NewRun run);
  void mark_started_later(std::string id, std::int64_t pid,
                          std::function<std::optional<std::int64_t>()> measure_start_time);
  void finish_later(std::string id, Outcome outcome, std::function<void()> written = {});
  Awaitable<std::optional<RunRecord>> get(std::string id);
  Awaitable<ListPage> list(ListQuery query);
  Awaitable<std::vector<StoredLine>> read_output(std::string id, std::int64_t from_line,
                                                 std::size_t max_count);
  Awaitable<CancelResult> request_cancel(std::string id);
  Awaitable<std::vector<std::string>> cancel_requests(std::string instance_id);
  Awaitable<EraseResult> erase(std::string id);
  Awaitable<void> heartbeat(std::string instance_id);
  Awaitable<SweepResult> sweep(SweepPolicy policy);

  // Hands one output line over for storing; never waits. Lines beyond their
  // run's byte bound, or arriving while too much waits already, are counted
  // instead of kept.
  void append_line(std::string_view run_id, OutputStream stream, std::string_view text);
  // Completes once every line handed over before the call has been stored (or has failed).
  Awaitable<void> flush();
  // The starts and ends of runs (and the truncation of their output) that a
  // failed write lost are kept, up to a bound, and written again with the
  // next batch: this asks for that batch now (the keeper does at each beat),
  // so that a run does not stay "running" after a store outage.
  void retry_failed();
  // True while half the pending bound waits for the store already: a writer
  // that must lose nothing (a detached run) awaits room() before more.
  bool backlogged() const noexcept { return pending_bytes_ >= options_.max_pending_bytes / 2; }
  // Completes once the lines waiting are below that (the batch being gathered
  // has gone to the store), or at once.
  Awaitable<void> room();

  // Failures of the store, and the message of the latest.
  std::uint64_t errors() const noexcept { return errors_; }
  // False from a failed call of the store until one succeeds.
  bool up() const noexcept { return up_; }
  const std::string& last_error() const noexcept { return last_error_; }
  // A line for the log when there were failures since the last one it gave,
  // at most one a minute; nullopt otherwise.
  std::optional<std::string> error_to_log(std::chrono::steady_clock::time_point now);
  // Output lines stored, and dropped before storing (bound, memory or failure).
  std::uint64_t lines_stored() const noexcept { return lines_stored_; }
  std::uint64_t lines_dropped() const noexcept { return lines_dropped_; }
  // Seconds from handing a write (output, a record's change, heartbeat,
  // sweep) to the worker to its completion, failed ones too.
  const base::Histogram& write_seconds() const noexcept { return write_seconds_; }

 private:
  // The loop's view of one run's output, for dropping what the store would.
  struct RunOutput {
    std::int64_t accepted_bytes = 0;
    std::int64_t max_bytes = 0;
    bool over = false;
  };
  // The changes of one transaction, and what came of them for their callers.
  struct Batch {
    RunChanges changes;
    // How to measure each start's pid_start_time on the worker (empty: given).
    std::vector<std::function<std::optional<std::int64_t>()>> measures;
    RunChangesResult result;
    std::exception_ptr error;
    // Run on the loop once the batch is stored or failed, for changes nobody awaits.
    std::vector<std::function<void(const Batch&)>> then;
  };

  static Timestamp now();
  RunStore& store();
  void note_error(const std::exception& e);
  enum class Access { kRead, kWrite };
  // Runs `call(store)` on the worker; store failures are counted and rethrown.
  template <typename Call>
  Awaitable<std::invoke_result_t<Call&, RunStore&>> on_worker(Call call,
                                                              Access access = Access::kWrite);
  template <typename T>
  Awaitable<T> counting_errors(Awaitable<T> operation, Access access);
  // The batch now gathering, made when first needed.
  Batch& gathering();
  bool anything_pending() const noexcept {
    return (pending_ && !pending_->changes.empty()) || !pending_dropped_.empty() ||
           (retry_now_ && !retry_.empty());
  }
  // Keeps what of a failed batch can be written again.
  void keep_for_retry(Batch& failed);
  // The gathering batch once written: its result, or its failure thrown.
  Awaitable<std::shared_ptr<Batch>> written(Wait wait);
  // Asks for the gathering batch to be written without waiting further.
  void hurry();
  void start_flushing();
  Awaitable<void> flush_batches();

  boost::asio::any_io_executor loop_;
  Options options_;
  std::unique_ptr<RunStore> store_;
  // Looked up by a run's id as handed over, without a copy of it for each line.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept {
      return std::hash<std::string_view>()(id);
    }
  };
  std::unordered_map<std::string, RunOutput, IdHash, std::equal_to<>> outputs_;
  std::shared_ptr<Batch> pending_;
  std::unordered_map<std::string, std::int64_t> pending_dropped_;
  std::size_t pending_bytes_ = 0;
  RunChanges retry_;  // starts, ends and dropped lines only
  bool retry_now_ = false;
  bool hurried_ = false;  // the gathering batch is to go at once
  base::Event hurry_;     // wakes a flush that gathers
  bool flushing_ = false;
  std::uint64_t next_batch_ = 1;  // the number of the batch now gathering
  std::uint64_t stored_batch_ = 0;
  base::Event batch_done_;
  std::uint64_t errors_ = 0;
  bool up_ = true;
  std::uint64_t errors_logged_ = 0;
  std::optional<std::chrono::steady_clock::time_point> logged_at_;
  std::string last_error_;
  std::uint64_t lines_stored_ = 0;
  std::uint64_t lines_dropped_ = 0;
  base::Histogram write_seconds_;
  // Last: destroyed first, so that nothing it runs outlives the store.
  base::Worker worker_;
};

}  // namespace app::runs
