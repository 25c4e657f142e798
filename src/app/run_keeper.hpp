// The run records of the service, when STRATEGY_RUNS_DB asks for them: the
// store opened at start, this instance's heartbeat, retention and lost runs
// swept now and then, and a recorder per run that the endpoint's steps call.
//
//   app::RunKeeper keeper(io.get_executor(), settings);  // opens the store
//   keeper.start();
//   app::RunRecorder recorder(&keeper);  // in a run: create, started, line, finish
//
// Nothing here makes a run wait for the store: the recorder hands its calls
// over and goes on; failures are counted by the records and logged at most
// once a minute.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/metrics.hpp"
#include "app/runs/pg_listener.hpp"
#include "app/runs/run_records.hpp"
#include "app/settings.hpp"
#include "base/wait/event.hpp"
#include "base/wait/worker.hpp"

namespace app {

class RunKeeper {
 public:
  // Opens (creates, migrates) the store: blocks, so call it before the loop
  // runs. A database server found down is logged, and tried again later.
  RunKeeper(boost::asio::any_io_executor loop, const Settings& settings);
  RunKeeper(const RunKeeper&) = delete;
  RunKeeper& operator=(const RunKeeper&) = delete;

  // Spawns the upkeep: heartbeat, lost runs and their leftovers, retention.
  void start();

  runs::RunRecords& records() { return records_; }
  const std::string& instance_id() const { return instance_id_; }
  std::int64_t output_max() const { return output_max_; }
  const boost::asio::any_io_executor& loop() const { return loop_; }
  std::uint64_t store_errors() const { return records_.errors(); }
  bool store_up() const { return records_.up(); }
  const base::Histogram& store_write_seconds() const { return records_.write_seconds(); }
  // Detached runs queued or running, for the metrics and the drain.
  std::size_t detached_runs() const { return detached_; }
  void detached_began() { ++detached_; }
  void detached_ended() {
    --detached_;
    note_done();
  }
  // Completes once no detached run is left and every record's change is written.
  boost::asio::awaitable<void> detached_done();
  // Cancels every run of this instance (a drain that ran out of time).
  void cancel_all();
  // Where runs found lost are counted; none: not counted.
  Metrics* metrics = nullptr;

  // The event a reader of `id` waits on for news (lines handed over, the
  // end); held while anyone follows the run.
  std::shared_ptr<base::Event> follow(const std::string& id);
  // Wakes the readers of `id`, if any.
  void wake(const std::string& id);

  // How a run of this instance is cancelled, while it is queued or running.
  void on_cancel(const std::string& id, std::function<void()> cancel);
  void forget_cancel(const std::string& id);
  // Cancels the run here; false when it is not a run of this instance.
  bool cancel_here(const std::string& id);

 private:
  static std::unique_ptr<runs::RunStore> open_store(const std::string& where);
  boost::asio::awaitable<void> upkeep();
  boost::asio::awaitable<void> sweep();
  void log_store_errors();
  bool store_up_logged_ = true;

  boost::asio::any_io_executor loop_;
  runs::RunRecords records_;
  std::string instance_id_;
  std::int64_t output_max_;
  runs::SweepPolicy policy_;
  std::chrono::milliseconds heartbeat_;
  std::map<std::string, std::weak_ptr<base::Event>> followed_;
  std::map<std::string, std::function<void()>> cancels_;
  void note_done();
  std::size_t detached_ = 0;
  base::Event no_detached_;
  base::Worker proc_;  // reads /proc and kills leftovers off the loop
  // A PostgreSQL store's news from other instances: lines, ends, cancels.
  std::unique_ptr<runs::PgListener> listener_;
};

// The record of one run. Every call hands its work over and returns; the
// store sees them in the order made. A recorder without a keeper does nothing.
class RunRecorder {
 public:
  explicit RunRecorder(RunKeeper* keeper) : keeper_(keeper) {}
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;
  // A run created and never finished was given up: it ended cancelled.
  ~RunRecorder();

  explicit operator bool() const { return keeper_ != nullptr; }
  // The id of the record, once created ("" before or without one).
  const std::string& id() const { return id_; }

  // Records into the run `id` created already (awaited, as a detached run's is).
  void adopt(std::string id) { id_ = keeper_ ? std::move(id) : std::string(); }
  // A queued record for the run.
  void create(std::string strategy, std::string query, std::string body);
  void started(pid_t pid);
  void line(runs::OutputStream stream, std::string_view text);
  // Makes `sink` (the child's error lines; empty: the server's standard
  // error) also store each line; `lossless`: waiting for the store while it
  // is backlogged rather than letting it drop lines.
  using ErrorLines = std::function<boost::asio::awaitable<void>(std::string)>;
  void record_error_lines(ErrorLines& sink, bool lossless = false) const;
  // Its outcome; the first one given counts.
  void finish(runs::Outcome outcome);

 private:
  RunKeeper* keeper_;
  std::string id_;
  bool finished_ = false;
};

// When the process `pid` started, in clock ticks after boot (/proc/<pid>/stat,
// field 22): with the pid, it names one process, whose pid may be reused later.
std::optional<std::int64_t> process_start_time(std::int64_t pid);

}  // namespace app
