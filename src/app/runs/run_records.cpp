#include "app/runs/run_records.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <type_traits>

namespace app::runs {

namespace asio = boost::asio;

namespace {

// From a millisecond to a stalled disk's seconds.
constexpr std::array<double, 13> kWriteBounds = {.001, .0025, .005, .01, .025, .05, .1,
                                                 .25,  .5,    1,    2.5, 5,    10};

// Observes the time from its making to its end in `histogram`, if any.
class Timing {
 public:
  explicit Timing(base::Histogram* histogram)
      : histogram_(histogram), start_(std::chrono::steady_clock::now()) {}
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

RunStore& RunRecords::store() {
  if (!store_) throw StoreError("the run store is not open");
  return *store_;
}

void RunRecords::note_error(const std::exception& e) {
  ++errors_;
  last_error_ = e.what();
  up_ = false;
}

template <typename T>
RunRecords::Awaitable<T> RunRecords::counting_errors(Awaitable<T> operation, Access access) {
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
  RunStore* store = &this->store();
  return counting_errors(
      worker_.run([store, call = std::move(call)]() mutable { return call(*store); }), access);
}

RunRecords::Awaitable<void> RunRecords::open(StoreFactory make_store) {
  auto store = co_await worker_.run(std::move(make_store));
  store_ = std::move(store);
}

RunRecords::Awaitable<void> RunRecords::close() {
  if (!store_) co_return;
  co_await flush();
  auto close = [store = std::move(store_)]() mutable { store.reset(); };
  co_await worker_.run(std::move(close));
}

RunRecords::Awaitable<CreateResult> RunRecords::create(NewRun run) {
  const Timestamp at = now();
  const std::int64_t max_bytes = run.max_output_bytes;
  std::string id = run.id;
  auto call = [run = std::move(run), at](RunStore& store) { return store.create(run, at); };
  CreateResult result = co_await on_worker(std::move(call));
  if (result.status == CreateResult::Status::kCreated) outputs_[id].max_bytes = max_bytes;
  co_return result;
}

RunRecords::Awaitable<bool> RunRecords::mark_started(std::string id,
                                                     std::optional<std::int64_t> pid,
                                                     std::optional<std::int64_t> pid_start_time) {
  const Timestamp at = now();
  auto call = [id = std::move(id), pid, pid_start_time, at](RunStore& store) {
    return store.mark_started(id, pid, pid_start_time, at);
  };
  co_return co_await on_worker(std::move(call));
}

RunRecords::Awaitable<bool> RunRecords::mark_started(
    std::string id, std::int64_t pid,
    std::function<std::optional<std::int64_t>()> measure_start_time) {
  const Timestamp at = now();
  auto call = [id = std::move(id), pid, measure = std::move(measure_start_time),
               at](RunStore& store) { return store.mark_started(id, pid, measure(), at); };
  co_return co_await on_worker(std::move(call));
}

RunRecords::Awaitable<bool> RunRecords::finish(std::string id, Outcome outcome) {
  const Timestamp at = now();
  co_await flush();
  outputs_.erase(id);
  auto call = [id = std::move(id), outcome = std::move(outcome), at](RunStore& store) {
    return store.finish(id, outcome, at);
  };
  co_return co_await on_worker(std::move(call));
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
  const std::size_t footprint = sizeof(LineToStore) + run_id.size() + text.size();
  // The store keeps nothing after a run's first line over its bound: neither do we.
  if (output.over || output.accepted_bytes + size > output.max_bytes ||
      pending_bytes_ + footprint > options_.max_pending_bytes) {
    output.over = true;
    ++pending_dropped_[at->first];
    ++lines_dropped_;
  } else {
    output.accepted_bytes += size;
    pending_.lines.push_back({at->first, stream, std::string(text)});
    pending_bytes_ += footprint;
  }
  start_flushing();
}

void RunRecords::start_flushing() {
  if (flushing_) return;
  flushing_ = true;
  asio::co_spawn(loop_, flush_batches(), [this](std::exception_ptr e) {
    // Store failures are caught in the loop; anything else ends this flush only.
    if (!e) return;
    flushing_ = false;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      note_error(error);
    }
  });
}

RunRecords::Awaitable<void> RunRecords::flush_batches() {
  // Let the rest of this turn's lines join the batch.
  co_await asio::post(loop_, asio::use_awaitable);
  while (!pending_.lines.empty() || !pending_dropped_.empty()) {
    auto batch = std::make_shared<Batch>(std::move(pending_));
    pending_ = {};
    for (auto& [id, lines] : pending_dropped_) batch->dropped.push_back({id, lines});
    pending_dropped_.clear();
    pending_bytes_ = 0;
    const std::uint64_t number = next_batch_++;
    try {
      const Timing timing(&write_seconds_);
      RunStore* store = &this->store();
      auto append = [store, batch] { return store->append_output(batch->lines, batch->dropped); };
      AppendResult result = co_await worker_.run(std::move(append));
      lines_stored_ += static_cast<std::uint64_t>(result.stored);
      up_ = true;
      lines_dropped_ += static_cast<std::uint64_t>(result.dropped + result.unknown);
    } catch (const std::exception& e) {
      note_error(e);
      lines_dropped_ += batch->lines.size();
    }
    stored_batch_ = number;
    batch_done_.set();
    batch_done_.reset();
  }
  // Here, not in the completion handler: a line handed over before that runs would wait.
  flushing_ = false;
}

RunRecords::Awaitable<void> RunRecords::flush() {
  const bool gathering = !pending_.lines.empty() || !pending_dropped_.empty();
  const std::uint64_t target = gathering ? next_batch_ : next_batch_ - 1;
  if (gathering) start_flushing();
  while (stored_batch_ < target) co_await batch_done_.wait();
}

RunRecords::Awaitable<void> RunRecords::room() {
  // A batch ends whether stored or failed, so this never waits for good.
  while (backlogged()) {
    start_flushing();
    co_await batch_done_.wait();
  }
}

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
