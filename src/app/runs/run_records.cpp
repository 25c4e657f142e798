/*
 * Puts a blocking run store behind an event loop: changes gather on the loop and go to a worker as
 * one batch, so many small changes cost one write. Callers add to the pending batch and remember
 * the position of their change; flush_batches takes the batch, has the worker write it, publishes
 * its number and wakes the waiters, who pick their result by that position. Reads and the rarer
 * writes go to the same worker, after a flush of what was handed over before. No lock guards the
 * members, so calls belong on the loop. open() must finish before the store is used, and close()
 * flushes before it gives the store up.
 */
#include "app/runs/run_records.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <iterator>
#include <type_traits>
#include <unordered_set>

namespace app::runs {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// From a millisecond to a stalled disk's seconds.
constexpr std::array<double, 13> kWriteBounds = {.001, .0025, .005, .01, .025, .05, .1,
                                                 .25,  .5,    1,    2.5, 5,    10};

// Observes the time from its making to its end in `histogram`, if any.
class Timing {
 public:
  explicit Timing(base::Histogram* histogram)
      : histogram_(histogram), start_(std::chrono::steady_clock::now()) {}
  // A copy would observe the same span a second time when it ended.
  Timing(const Timing&) = delete;
  Timing& operator=(const Timing&) = delete;
  ~Timing() {
    if (histogram_)
      histogram_->observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  base::Histogram* histogram_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

RunRecords::RunRecords(asio::any_io_executor loop, Options options)
    : loop_(std::move(loop)), options_(options), write_seconds_(kWriteBounds) {}

RunRecords::~RunRecords() = default;

Timestamp RunRecords::now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// Throws before open() has finished and again once close() has taken the store away, so callers
// get a StoreError instead of a null pointer.
RunStore& RunRecords::store() {
  if (!store_) throw StoreError("the run store is not open");
  return *store_;
}

// The count keeps rising; error_to_log() reports the difference since its last line. The store
// counts as down until some later call succeeds.
void RunRecords::note_error(const std::exception& e) {
  ++errors_;
  last_error_ = e.what();
  up_ = false;
}

// Awaits a worker call and keeps the health state: success marks the store up, a StoreError is
// counted and passed on. Other exceptions pass through uncounted and leave up_ as it was.
template <typename T>
RunRecords::Awaitable<T> RunRecords::counting_errors(Awaitable<T> operation, Access access) {
  // Lives in the coroutine frame, so it spans the whole await and is observed on failure too. A
  // null histogram leaves reads out of the write times.
  const Timing timing(access == Access::kWrite ? &write_seconds_ : nullptr);
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      up_ = true;
    } else {
      auto result = co_await std::move(operation);
      up_ = true;
      co_return result;
    }
  } catch (const StoreError& e) {
    note_error(e);
    throw;
  }
}

// The callers name their closures before awaiting: gcc 12 builds an
// init-capture of a closure made inside a co_await expression wrongly (the
// captured object is destroyed twice).
template <typename Call>
RunRecords::Awaitable<std::invoke_result_t<Call&, RunStore&>> RunRecords::on_worker(Call call,
                                                                                    Access access) {
  // After the changes handed over before, which may be gathering still.
  if (anything_pending()) co_await flush();
  // Fetched after the flush, since close() may have taken the store while this call was suspended.
  RunStore* store = &this->store();
  auto job = [store, call = std::move(call)]() mutable { return call(*store); };
  co_return co_await counting_errors(worker_.run(std::move(job)), access);
}

// The factory runs on the worker, so a slow connect does not block the loop. If it throws, store_
// stays as it was and the exception reaches the caller.
RunRecords::Awaitable<void> RunRecords::open(StoreFactory make_store) {
  auto store = co_await worker_.run(std::move(make_store));
  store_ = std::move(store);
}

RunRecords::Awaitable<void> RunRecords::close() {
  if (!store_) co_return;
  co_await flush();
  // Moving the pointer out first makes later calls fail in store() and a second close() return at
  // once. The store is then destroyed on the worker, because closing it may block.
  auto close = [store = std::move(store_)]() mutable { store.reset(); };
  co_await worker_.run(std::move(close));
}

// The reference is for filling the batch before the next suspension. After that the flush may have
// taken the batch, and the worker may be reading it.
RunRecords::Batch& RunRecords::gathering() {
  if (!pending_) pending_ = std::make_shared<Batch>();
  return *pending_;
}

// Both are needed: the event wakes a flush that is gathering now, the flag tells one that has not
// begun to gather to skip the pause.
void RunRecords::hurry() {
  hurried_ = true;
  hurry_.set();
}

// Waits for the batch now gathering, so the caller must have added its change already, with no
// suspension in between. Rethrows the batch's error if the write failed.
RunRecords::Awaitable<std::shared_ptr<RunRecords::Batch>> RunRecords::written(Wait wait) {
  // Keeps the batch alive after the flush lets go of it. next_batch_ is the number this batch will
  // get when taken: if it is 7, the wait lasts until stored_batch_ reaches 7.
  std::shared_ptr<Batch> batch = pending_;
  const std::uint64_t number = next_batch_;
  if (wait == Wait::kSoon) hurry();
  start_flushing();
  while (stored_batch_ < number) co_await batch_done_.wait();
  // Counted once by the flush, for every change of the batch.
  if (batch->error) std::rethrow_exception(batch->error);
  co_return batch;
}

RunRecords::Awaitable<CreateResult> RunRecords::create(NewRun run, Wait wait) {
  const std::string id = run.id;
  // Set before the record exists: the run's lines may come before it is written.
  outputs_[id].max_bytes = run.max_output_bytes;
  std::vector<RunChanges::Create>& creates = gathering().changes.creates;
  const std::size_t index = creates.size();
  creates.push_back({std::move(run), now()});
  std::shared_ptr<Batch> batch;
  try {
    batch = co_await written(wait);
  } catch (const std::exception&) {
    outputs_.erase(id);
    throw;
  }
  // Positions stay valid because this caller's index was taken before its push and retried changes
  // are never put in front. Moving the result out is fine, as no other caller has this index.
  CreateResult& result = batch->result.created.at(index);
  if (result.status != CreateResult::Status::kCreated) outputs_.erase(id);
  co_return std::move(result);
}

RunRecords::Awaitable<bool> RunRecords::mark_started(std::string id,
                                                     std::optional<std::int64_t> pid,
                                                     std::optional<std::int64_t> pid_start_time) {
  Batch& batch = gathering();
  const std::size_t index = batch.changes.starts.size();
  batch.changes.starts.push_back({std::move(id), pid, pid_start_time, now()});
  // An empty entry keeps measures parallel to starts; without it, later measuring functions would
  // be applied to the wrong run.
  batch.measures.emplace_back();
  co_return (co_await written(Wait::kSoon))->result.started.at(index);
}

// The measuring function is called on the worker just before the write, so it may block but must
// not touch state of the loop.
RunRecords::Awaitable<bool> RunRecords::mark_started(
    std::string id, std::int64_t pid,
    std::function<std::optional<std::int64_t>()> measure_start_time, Wait wait) {
  Batch& batch = gathering();
  const std::size_t index = batch.changes.starts.size();
  batch.changes.starts.push_back({std::move(id), pid, std::nullopt, now()});
  batch.measures.push_back(std::move(measure_start_time));
  co_return (co_await written(wait))->result.started.at(index);
}

// In the batch after the run's lines handed over so far, so that a reader who
// sees the run ended sees all of its output.
RunRecords::Awaitable<bool> RunRecords::finish(std::string id, Outcome outcome, Wait wait) {
  // Drops the byte count of the run. A line appended after this would start a new entry with the
  // default bound, so finish comes after the last line.
  outputs_.erase(id);
  std::vector<RunChanges::End>& ends = gathering().changes.ends;
  const std::size_t index = ends.size();
  ends.push_back({std::move(id), std::move(outcome), now()});
  co_return (co_await written(wait))->result.ended.at(index);
}

void RunRecords::create_later(NewRun run) {
  const std::string& id = run.id;
  outputs_[id].max_bytes = run.max_output_bytes;
  Batch& batch = gathering();
  const std::size_t index = batch.changes.creates.size();
  // Added before `run` is moved from below, because `id` refers into it; the closure holds its own
  // copy.
  batch.then.push_back([this, id, index](const Batch& done) {
    if (done.error || done.result.created.at(index).status != CreateResult::Status::kCreated)
      outputs_.erase(id);
  });
  batch.changes.creates.push_back({std::move(run), now()});
  start_flushing();
}

void RunRecords::mark_started_later(
    std::string id, std::int64_t pid,
    std::function<std::optional<std::int64_t>()> measure_start_time) {
  Batch& batch = gathering();
  batch.changes.starts.push_back({std::move(id), pid, std::nullopt, now()});
  batch.measures.push_back(std::move(measure_start_time));
  start_flushing();
}

void RunRecords::finish_later(std::string id, Outcome outcome, std::function<void()> written) {
  outputs_.erase(id);
  Batch& batch = gathering();
  batch.changes.ends.push_back({std::move(id), std::move(outcome), now()});
  // Called when the batch is done, whether it was stored or failed.
  if (written) batch.then.push_back([written = std::move(written)](const Batch&) { written(); });
  start_flushing();
}

RunRecords::Awaitable<std::optional<RunRecord>> RunRecords::get(std::string id) {
  auto call = [id = std::move(id)](RunStore& store) { return store.get(id); };
  co_return co_await on_worker(std::move(call), Access::kRead);
}

RunRecords::Awaitable<ListPage> RunRecords::list(ListQuery query) {
  auto call = [query = std::move(query)](RunStore& store) { return store.list(query); };
  co_return co_await on_worker(std::move(call), Access::kRead);
}

RunRecords::Awaitable<std::vector<StoredLine>> RunRecords::read_output(std::string id,
                                                                       std::int64_t from_line,
                                                                       std::size_t max_count) {
  auto call = [id = std::move(id), from_line, max_count](RunStore& store) {
    return store.read_output(id, from_line, max_count);
  };
  co_return co_await on_worker(std::move(call), Access::kRead);
}

RunRecords::Awaitable<CancelResult> RunRecords::request_cancel(std::string id) {
  auto call = [id = std::move(id)](RunStore& store) { return store.request_cancel(id); };
  co_return co_await on_worker(std::move(call));
}

RunRecords::Awaitable<std::vector<std::string>> RunRecords::cancel_requests(
    std::string instance_id) {
  auto call = [instance_id = std::move(instance_id)](RunStore& store) {
    return store.cancel_requests(instance_id);
  };
  co_return co_await on_worker(std::move(call), Access::kRead);
}

RunRecords::Awaitable<EraseResult> RunRecords::erase(std::string id) {
  auto call = [id = std::move(id)](RunStore& store) { return store.erase(id); };
  co_return co_await on_worker(std::move(call));
}

RunRecords::Awaitable<void> RunRecords::heartbeat(std::string instance_id) {
  // Taken before the wait for the flush and the worker, so the record shows when the beat was
  // asked for, not when it was written.
  const Timestamp at = now();
  auto call = [instance_id = std::move(instance_id), at](RunStore& store) {
    store.heartbeat(instance_id, at);
  };
  co_await on_worker(std::move(call));
}

RunRecords::Awaitable<SweepResult> RunRecords::sweep(SweepPolicy policy) {
  const Timestamp at = now();
  auto call = [policy, at](RunStore& store) { return store.sweep(policy, at); };
  co_return co_await on_worker(std::move(call));
}

void RunRecords::append_line(std::string_view run_id, OutputStream stream, std::string_view text) {
  auto at = outputs_.find(run_id);
  if (at == outputs_.end()) {
    at = outputs_.try_emplace(std::string(run_id)).first;
    at->second.max_bytes = options_.default_max_output_bytes;
  }
  RunOutput& output = at->second;
  const auto size = static_cast<std::int64_t>(text.size());
  // Counts the bookkeeping as well as the text, so that a flood of empty lines also reaches the
  // memory bound.
  const std::size_t footprint = sizeof(LineToStore) + run_id.size() + text.size();
  // The store keeps nothing after a run's first line over its bound: neither do we.
  if (output.over || output.accepted_bytes + size > output.max_bytes ||
      pending_bytes_ + footprint > options_.max_pending_bytes) {
    // Stays set for the run: with a bound of 100 and 90 bytes accepted, a line of 20 is dropped,
    // and so is a line of 5 after it. Otherwise the stored output would have a gap in its middle.
    // Running out of pending room ends the run's output in the same way.
    output.over = true;
    ++pending_dropped_[at->first];
    ++lines_dropped_;
  } else {
    output.accepted_bytes += size;
    gathering().changes.lines.push_back({at->first, stream, std::string(text)});
    pending_bytes_ += footprint;
  }
  if (backlogged() || pending_bytes_ >= options_.full_batch_bytes) hurry();
  start_flushing();
}

// Keeps one flush_batches going at a time; two could write batches out of order.
void RunRecords::start_flushing() {
  if (flushing_) return;
  flushing_ = true;
  asio::co_spawn(loop_, flush_batches(), [this](std::exception_ptr e) {
    // Store failures are caught in the loop; anything else ends this flush only.
    if (!e) return;
    // Done for a failure only. After a normal end flush_batches has cleared the flag itself, and a
    // newer flush may have set it again before this handler runs.
    flushing_ = false;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      note_error(error);
    }
  });
}

// Writes batches one after another until nothing is pending. Changes that arrive during a write
// gather in a new batch, which the next round takes.
RunRecords::Awaitable<void> RunRecords::flush_batches() {
  asio::steady_timer gathering(loop_);
  for (;;) {
    // Let the rest of this turn's changes join the batch, and more for a
    // while unless someone waits for them.
    co_await asio::post(loop_, asio::use_awaitable);
    if (!anything_pending()) break;
    if (!hurried_ && !backlogged() && options_.gather_for.count() > 0) {
      // Clears a signal left from an earlier hurry(), which would end this pause at once. Nothing
      // suspends between the check of hurried_ and the wait, so no new signal is lost.
      hurry_.reset();
      gathering.expires_after(options_.gather_for);
      // The first of the two to finish cancels the other; as_tuple turns that cancellation into a
      // value instead of an exception.
      auto hurried = hurry_.async_wait(asio::as_tuple(asio::use_awaitable));
      auto waited = gathering.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await (std::move(hurried) || std::move(waited));
    }
    hurried_ = false;
    // Leaves pending_ null, so the next change starts a new batch. It is null already when there
    // are only dropped counts or retries to write.
    std::shared_ptr<Batch> batch = std::move(pending_);
    if (!batch) batch = std::make_shared<Batch>();
    for (auto& [id, lines] : pending_dropped_) batch->changes.dropped.push_back({id, lines});
    // After the callers' own: their results are found by position.
    RunChanges& changes = batch->changes;
    for (RunChanges::Start& start : retry_.starts) {
      changes.starts.push_back(std::move(start));
      batch->measures.emplace_back();
    }
    std::move(retry_.ends.begin(), retry_.ends.end(), std::back_inserter(changes.ends));
    std::move(retry_.dropped.begin(), retry_.dropped.end(), std::back_inserter(changes.dropped));
    retry_ = {};
    retry_now_ = false;
    pending_dropped_.clear();
    pending_bytes_ = 0;
    const std::uint64_t number = next_batch_++;
    try {
      const Timing timing(&write_seconds_);
      RunStore* store = &this->store();
      // Nothing on the loop touches the batch until it is done.
      auto write = [store, batch] {
        // A start time guards a kill of a run still going: none is looked up
        // for a run that has ended already (its process is gone anyway).
        std::unordered_set<std::string_view> ended;
        // The views point into the batch's own ends, which do not change while the set is in use.
        for (const RunChanges::End& end : batch->changes.ends) ended.insert(end.id);
        for (std::size_t i = 0; i < batch->measures.size(); ++i) {
          if (!batch->measures[i] || ended.count(batch->changes.starts[i].id)) continue;
          try {
            batch->changes.starts[i].pid_start_time = batch->measures[i]();
          } catch (const std::exception&) {
            // The record goes without it: a start time only guards a kill.
          }
        }
        return store->write(batch->changes);
      };
      batch->result = co_await worker_.run(std::move(write));
      lines_stored_ += static_cast<std::uint64_t>(batch->result.output.stored);
      up_ = true;
      lines_dropped_ +=
          static_cast<std::uint64_t>(batch->result.output.dropped + batch->result.output.unknown);
    } catch (const std::exception& e) {
      note_error(e);
      // Every waiter of the batch sees a failure of the store, whatever failed.
      batch->error = dynamic_cast<const StoreError*>(&e)
                         ? std::current_exception()
                         : std::make_exception_ptr(StoreError(e.what()));
      // The text of these lines is not tried again; keep_for_retry() carries on just their number.
      lines_dropped_ += batch->changes.lines.size();
      keep_for_retry(*batch);
    }
    // Advances after a failure too, or the waiters would hang; they look at batch->error to tell
    // the difference.
    stored_batch_ = number;
    batch_done_.set();
    // Set and reset at once, the event wakes those waiting now and makes later ones wait for the
    // next batch. Hence the waiters loop on the batch number and do not rely on the event alone.
    batch_done_.reset();
    for (const auto& then : batch->then) then(*batch);
  }
  // Here, not in the completion handler: a line handed over before that runs would wait.
  flushing_ = false;
}

// Saves the starts, ends and line counts of a failed batch for a later one. Creates are left out,
// since their callers learn of the failure. A waiter for a start or an end sees the error as well,
// though the change may still be stored later. Nothing here asks for a new batch, so a store that
// is down is not tried in a tight loop.
void RunRecords::keep_for_retry(Batch& failed) {
  // Enough for the runs of a long outage; beyond, they stay as they were written.
  constexpr std::size_t kMaxKept = 10000;
  auto keep = [](auto& from, auto& to) {
    for (auto& change : from)
      if (to.size() < kMaxKept) to.push_back(std::move(change));
  };
  RunChanges& changes = failed.changes;
  keep(changes.starts, retry_.starts);
  keep(changes.ends, retry_.ends);
  // Merges what was lost into one entry a run: 3 unwritten lines and 2 dropped before give 5. The
  // keys are views into the failed batch, whose lines and drops are not moved from here.
  std::unordered_map<std::string_view, std::int64_t> lost;
  for (const LineToStore& line : changes.lines) ++lost[line.run_id];
  for (const DroppedLines& drop : changes.dropped) lost[drop.run_id] += drop.lines;
  for (const auto& [id, lines] : lost)
    if (retry_.dropped.size() < kMaxKept) retry_.dropped.push_back({std::string(id), lines});
}

// Kept changes ride along with any next batch; this forces one when no new change comes.
void RunRecords::retry_failed() {
  if (retry_.empty()) return;
  retry_now_ = true;
  start_flushing();
}

RunRecords::Awaitable<void> RunRecords::flush() {
  const bool gathering = anything_pending();
  // With batch 7 gathering the target is 7; with nothing gathering it is 6, the last one taken,
  // which may still be being written. A failed batch counts as done, and its error is not thrown
  // here.
  const std::uint64_t target = gathering ? next_batch_ : next_batch_ - 1;
  if (gathering) {
    hurry();
    start_flushing();
  }
  while (stored_batch_ < target) co_await batch_done_.wait();
}

// Lets a producer of lines pause until the backlog has shrunk, before append_line() has to drop
// any.
RunRecords::Awaitable<void> RunRecords::room() {
  // A batch ends whether stored or failed, so this never waits for good.
  while (backlogged()) {
    hurry();
    start_flushing();
    co_await batch_done_.wait();
  }
}

// Gives at most one line a minute, so an outage does not fill the log. After one failure is
// logged, two more within the minute return nothing; the first call after it reports "2
// failure(s)" with the latest message.
std::optional<std::string> RunRecords::error_to_log(std::chrono::steady_clock::time_point now) {
  if (errors_ == errors_logged_) return std::nullopt;
  if (logged_at_ && now - *logged_at_ < std::chrono::minutes(1)) return std::nullopt;
  std::string line = "run store: " + std::to_string(errors_ - errors_logged_) +
                     " failure(s), the last: " + last_error_;
  errors_logged_ = errors_;
  logged_at_ = now;
  return line;
}

}  // namespace app::runs
