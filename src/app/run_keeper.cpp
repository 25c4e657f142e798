#include "app/run_keeper.hpp"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/runs/pg_run_store.hpp"
#include "app/runs/run_id.hpp"
#include "app/runs/sqlite_run_store.hpp"
#include "base/output.hpp"
#include "skiff/config.hpp"
#include "skiff/log_handler.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;
using Wait = runs::RunRecords::Wait;

// Several missed heartbeats, so that a busy disk does not make live runs lost.
constexpr int kBeatsBeforeLost = 6;
// How long the records of runs nobody waits for gather before they are
// written: a transaction costs about what a short run does, and one turn of
// the loop holds the changes of one run at a time when they come one by one.
// 25 ms rather than 10 takes the store's share of a short run from a
// twentieth to a thirtieth of the core the runs share. Readers of the records
// never wait for it: a read writes what is gathered first.
constexpr std::chrono::milliseconds kGatherFor{25};
constexpr int kBeatsPerSweep = 2;

}  // namespace

std::optional<std::int64_t> process_start_time(std::int64_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(file), {}};
  // The command name (field 2) may hold spaces and parentheses: count from its end.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int number = 3; fields >> field; ++number)
    if (number == 22) return std::stoll(field);
  return std::nullopt;
}

RunKeeper::RunKeeper(boost::asio::any_io_executor loop, const Settings& settings)
    : loop_(loop),
      records_(loop,
               [&] {
                 runs::RunRecords::Options options;
                 options.default_max_output_bytes =
                     static_cast<std::int64_t>(settings.run_output_max);
                 options.gather_for = kGatherFor;
                 return options;
               }()),
      instance_id_(runs::make_run_id()),
      output_max_(static_cast<std::int64_t>(settings.run_output_max)) {
  policy_.keep_ended = settings.runs_keep;
  policy_.max_age = std::chrono::days(settings.runs_keep_days);
  heartbeat_ = std::chrono::duration_cast<std::chrono::milliseconds>(settings.runs_heartbeat);
  policy_.heartbeat_timeout = heartbeat_ * kBeatsBeforeLost;
  records_.adopt(open_store(*settings.runs_db));
  if (runs::is_postgres_uri(*settings.runs_db))
    listener_ = std::make_unique<runs::PgListener>(
        loop_, *settings.runs_db,
        [this](std::string_view channel, const std::vector<std::string>& ids) {
          for (const std::string& id : ids)
            if (channel == runs::kCancelChannel)
              cancel_here(id);
            else
              wake(id);
        },
        [] { skiff::log("run records: listening to the other instances"); });
}

// A database server that is down at start may be up later: the service starts
// and its store reconnects on later calls. A bad SQLite file or URI stops it.
std::unique_ptr<runs::RunStore> RunKeeper::open_store(const std::string& where) {
  const bool postgres = runs::is_postgres_uri(where);
  try {
    if (!postgres) return runs::SqliteRunStore::open(where);
    auto store = runs::PgRunStore::make(where, {});
    try {
      store->connect();
    } catch (const runs::StoreUnavailable& e) {
      // Before the loop runs there is no logger yet: straight to standard output.
      const std::string line = std::string("run records: ") + e.what();
      if (skiff::config().has_logger())
        skiff::log(line);
      else
        base::standard_output().write_now(line + "\n");
    }
    return store;
  } catch (const std::exception& e) {
    const std::string shown = postgres ? runs::redact_uri(where) : where;
    throw SettingsError("Invalid STRATEGY_RUNS_DB: " + errors::inspect(shown) + " (" + e.what() +
                        ")");
  }
}

void RunKeeper::start() {
  if (listener_) listener_->start();
  boost::asio::co_spawn(loop_, upkeep(), [](std::exception_ptr error) {
    if (error)
      skiff::log("The run records' upkeep ended: " + [&] {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
      }());
  });
}

std::shared_ptr<base::Event> RunKeeper::follow(const std::string& id) {
  auto& slot = followed_[id];
  auto event = slot.lock();
  if (!event) {
    event = std::shared_ptr<base::Event>(new base::Event, [this, id](base::Event* e) {
      if (auto found = followed_.find(id); found != followed_.end() && found->second.expired())
        followed_.erase(found);
      delete e;
    });
    slot = event;
  }
  return event;
}

void RunKeeper::wake(const std::string& id) {
  if (followed_.empty()) return;
  if (auto found = followed_.find(id); found != followed_.end())
    if (auto event = found->second.lock()) event->set();
}

void RunKeeper::on_cancel(const std::string& id, std::function<void()> cancel) {
  cancels_[id] = std::move(cancel);
}

void RunKeeper::forget_cancel(const std::string& id) { cancels_.erase(id); }

bool RunKeeper::cancel_here(const std::string& id) {
  const auto found = cancels_.find(id);
  if (found == cancels_.end()) return false;
  auto cancel = std::move(found->second);
  cancels_.erase(found);
  cancel();
  return true;
}

boost::asio::awaitable<void> RunKeeper::detached_done() {
  while (detached_ > 0) {
    no_detached_.reset();
    co_await no_detached_.wait();
  }
  // The records of synchronous runs, which nobody waits for, are written too.
  co_await records_.flush();
}

void RunKeeper::note_done() {
  if (detached_ == 0) no_detached_.set();
}

void RunKeeper::cancel_all() {
  while (!cancels_.empty()) cancel_here(cancels_.begin()->first);
}

// Beats first, so that this instance's runs are never taken for lost. After
// the store failed, it sweeps for lost runs only once every instance has had
// the time to beat again: none could while it was down.
boost::asio::awaitable<void> RunKeeper::upkeep() {
  boost::asio::steady_timer timer(loop_);
  int beats_since_failure = kBeatsBeforeLost;
  for (int beat = 0;; ++beat) {
    try {
      co_await records_.heartbeat(instance_id_);
      records_.retry_failed();
      if (beat % kBeatsPerSweep == 0 && beats_since_failure >= kBeatsBeforeLost) co_await sweep();
      // Cancels asked of another instance sharing the store.
      for (const std::string& id : co_await records_.cancel_requests(instance_id_)) cancel_here(id);
      ++beats_since_failure;
    } catch (const std::exception&) {
      // Counted by the records; logged below.
      beats_since_failure = 0;
    }
    log_store_errors();
    timer.expires_after(heartbeat_);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Retention, and the runs of silent instances marked lost; a process group
// of such a run still alive here is killed, when its leader is the very
// process recorded (a pid alone may have been reused since).
boost::asio::awaitable<void> RunKeeper::sweep() {
  runs::SweepResult swept = co_await records_.sweep(policy_);
  // Their strategies are not in the sweep's answer: counted under "".
  if (metrics)
    for (std::size_t i = 0; i < swept.lost.size(); ++i)
      metrics->not_run("", Metrics::Outcome::kLost);
  auto kill_leftovers = [lost = std::move(swept.lost)] {
    for (const runs::LostRun& run : lost) {
      if (!run.pid || !run.pid_start_time || *run.pid <= 1) continue;
      if (process_start_time(*run.pid) == run.pid_start_time)
        ::kill(-static_cast<pid_t>(*run.pid), SIGKILL);
    }
  };
  co_await proc_.run(std::move(kill_leftovers));
}

// One line when the store stops answering and one when it answers again;
// failures in between are counted, at most a line a minute.
void RunKeeper::log_store_errors() {
  if (records_.up() != store_up_logged_) {
    store_up_logged_ = records_.up();
    skiff::log(store_up_logged_
                   ? "run records: the store answers again"
                   : "run records: the store does not answer: " + records_.last_error());
  }
  if (auto line = records_.error_to_log(std::chrono::steady_clock::now())) skiff::log(*line);
}

RunRecorder::~RunRecorder() {
  if (!id_.empty() && !finished_) finish(runs::Outcome::cancelled());
}

void RunRecorder::create(std::string strategy, std::string query, std::string body) {
  if (!keeper_) return;
  runs::NewRun run;
  run.id = runs::make_run_id();
  run.strategy = std::move(strategy);
  run.query = std::move(query);
  run.body = std::move(body);
  run.instance_id = keeper_->instance_id();
  run.max_output_bytes = keeper_->output_max();
  id_ = run.id;
  keeper_->records().create_later(std::move(run));
}

void RunRecorder::started(pid_t pid) {
  if (id_.empty()) return;
  auto measure = [pid] { return process_start_time(pid); };
  keeper_->records().mark_started_later(id_, pid, std::move(measure));
}

void RunRecorder::line(runs::OutputStream stream, std::string_view text) {
  if (id_.empty()) return;
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  keeper_->records().append_line(id_, stream, text);
  keeper_->wake(id_);
}

void RunRecorder::record_error_lines(ErrorLines& sink, bool lossless) const {
  if (id_.empty()) return;
  sink = [keeper = keeper_, id = id_, next = std::move(sink),
          lossless](std::string line) -> boost::asio::awaitable<void> {
    std::string_view text = line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    keeper->records().append_line(id, runs::OutputStream::kStderr, text);
    keeper->wake(id);
    if (lossless && keeper->records().backlogged()) co_await keeper->records().room();
    if (next)
      co_await next(std::move(line));
    else
      co_await base::standard_error().write(std::move(line), base::Output::Kind::kBulk);
  };
}

void RunRecorder::finish(runs::Outcome outcome) {
  if (id_.empty() || finished_) return;
  finished_ = true;
  keeper_->forget_cancel(id_);
  keeper_->records().finish_later(id_, std::move(outcome),
                                  [keeper = keeper_, id = id_] { keeper->wake(id); });
}

}  // namespace app
