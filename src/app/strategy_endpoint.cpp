#include "app/strategy_endpoint.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "app/detached_run.hpp"
#include "app/detail/printable.hpp"
#include "app/event_stream.hpp"
#include "app/process.hpp"
#include "app/run_control.hpp"
#include "app/run_keeper.hpp"
#include "app/run_setup.hpp"
#include "app/strategy_settings.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/wait/event.hpp"
#include "server_core/context.hpp"
#include "skiff/ext/context.hpp"
#include "skiff/form_decoder.hpp"
#include "skiff/helpers/exceptions.hpp"
#include "skiff/json.hpp"
#include "skiff/log_handler.hpp"
#include "skiff/param_parser.hpp"

namespace app {

namespace {

std::string with_line_feed(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

// Echoes one line of a run. While the server's output cannot take it, the run
// waits here and stops reading its child, which then waits on its own writes.
boost::asio::awaitable<void> echo_line(std::string_view text) {
  std::string line = with_line_feed(text);
  co_await base::standard_output().write(std::move(line), base::Output::Kind::kBulk);
}

}  // namespace

void print_line(std::string_view text) { base::standard_output().write_now(with_line_feed(text)); }

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A strategy is one file of the directory: no separator, no "." or "..", and no
// NUL (the C library would cut the name there and run another file).
bool single_file_name(const std::string& name) {
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name != "." && name != "..";
}

// A run that went over its time limit: answered 504, the conventional status
// when what a server waits on takes too long.
class TimeoutError : public skiff::exceptions::StatusError {
 public:
  TimeoutError(const std::string& name, Settings::Duration limit)
      : StatusError(504, "Strategy '" + name + "' exceeded its time limit of " +
                             seconds_text(limit) + " s") {}
  std::string_view type_name() const noexcept override { return "Strategy::TimeoutError"; }
};

// The last event of a streamed run: how it ended and how long it took.
std::string exit_event(int status, bool timed_out, std::chrono::nanoseconds duration) {
  nlohmann::ordered_json outcome;
  if (timed_out)
    outcome["timeout"] = true;
  else if (status < 0)
    outcome["signal"] = -status;
  else
    outcome["status"] = status;
  const double milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  outcome["seconds"] = milliseconds / 1000;
  return EventStream::data("exit", skiff::write_json_text(outcome));
}

// The sink of a streamed run's error lines: the server's standard error as
// always, and the stream.
std::function<boost::asio::awaitable<void>(std::string)> error_lines_to(
    std::shared_ptr<EventStream> stream) {
  return [stream = std::move(stream)](std::string line) -> boost::asio::awaitable<void> {
    std::string_view text = line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    std::string event = EventStream::data("stderr", text);
    co_await base::standard_error().write(std::move(line), base::Output::Kind::kBulk);
    co_await stream->send(std::move(event));
  };
}

// Linux takes one argument string of at most 32 pages, its NUL included
// (MAX_ARG_STRLEN).
constexpr std::size_t kMaxArgumentSize = 131072;

// What an exec's strings take of the kernel's room for them: each string
// with its NUL and its pointer slot, and the two closing null pointers.
std::size_t exec_size(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& added_env) {
  std::size_t size = 2 * sizeof(char*);
  for (const auto& arg : args) size += arg.size() + 1 + sizeof(char*);
  for (char** variable = environ; *variable; ++variable)
    size += std::strlen(*variable) + 1 + sizeof(char*);
  for (const auto& [name, value] : added_env)
    size += name.size() + value.size() + 2 + sizeof(char*);
  return size;
}

// Why a run's arguments cannot be passed to exec, or nullopt when they can.
std::optional<std::string> too_large_for_exec(const std::string& body, const std::string& query,
                                              const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& env) {
  const std::string hint =
      "; set `body: stdin` in the strategy's settings to pass the body "
      "on standard input";
  const auto one = [&](std::string_view what, std::size_t size) {
    return std::string(what) + " of " + std::to_string(size) +
           " bytes is longer than one argument can hold (" + std::to_string(kMaxArgumentSize - 1) +
           " bytes)" + hint;
  };
  if (body.size() + 1 > kMaxArgumentSize) return one("The request body", body.size());
  if (query.size() + 1 > kMaxArgumentSize) return one("The query", query.size());
  const std::size_t size = exec_size(args, env);
  // Read once: glibc asks the kernel for the stack limit on every call, and
  // the server never changes that limit.
  static const long limit = ::sysconf(_SC_ARG_MAX);
  if (limit > 0 && size > static_cast<std::size_t>(limit))
    return "The arguments and environment of " + std::to_string(size) +
           " bytes are more than the system takes (" + std::to_string(limit) + " bytes)" + hint;
  return std::nullopt;
}

Metrics::Outcome outcome_of(int status, bool timed_out) {
  if (timed_out) return Metrics::Outcome::kTimeout;
  if (status < 0) return Metrics::Outcome::kSignal;
  return status == 0 ? Metrics::Outcome::kExitZero : Metrics::Outcome::kExitNonzero;
}

// One request's run of a strategy, as the steps the endpoint takes in turn.
// A step that answers the request itself returns false, and the run ends there.
class Run {
 public:
  Run(const std::string& dir, RunControl& control, http::Context& ctx)
      : dir_(dir),
        control_(control),
        ctx_(ctx),
        params_(skiff::params(ctx)),
        name_(params_.url_param("strategy")),
        settings_(control.strategy_settings),
        own_(settings_->find(name_)),
        limit_(own_ ? own_->time_limit(control.timeout) : control.timeout),
        recorder_(control.run_keeper) {}

  boost::asio::awaitable<bool> authorise();
  boost::asio::awaitable<bool> read_time_limit();
  boost::asio::awaitable<bool> check_size();
  boost::asio::awaitable<void> read_parameters();
  boost::asio::awaitable<bool> admit();
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> echo();
  boost::asio::awaitable<void> report();
  // With run records, a client that prefers it gets 202 and the run goes on alone.
  bool detaches() const { return control_.run_keeper && wants_detached(ctx_.request); }
  boost::asio::awaitable<void> detach() {
    // Named: g++ 12 may destroy a temporary of a co_await expression twice.
    DetachedRequest request{command_, name_, query_text_, body_text_, settings_, limit_, grace()};
    co_await answer_detached(ctx_, std::move(request), control_);
  }

 private:
  boost::asio::awaitable<void> refuse(int status, std::string message);
  bool body_on_stdin() const { return app::body_on_stdin(own_); }
  Settings::Duration grace() const {
    return own_ && own_->kill_grace ? *own_->kill_grace : control_.kill_grace;
  }
  void answer_outcome();

  const std::string& dir_;
  RunControl& control_;
  http::Context& ctx_;
  skiff::ParamParser& params_;
  const std::string name_;
  const std::shared_ptr<const StrategySettingsTable> settings_;  // as the run started
  const StrategySettings* own_;                                  // this name's, if any
  std::optional<Settings::Duration> limit_;
  std::string command_;
  std::string query_text_;
  std::string body_text_;
  RunQueue::Slot slot_;
  std::shared_ptr<EventStream> stream_;
  std::chrono::steady_clock::time_point started_;
  std::optional<ChildProcess> child_;
  std::shared_ptr<RunGroup> group_;
  int status_ = 0;
  std::exception_ptr failure_;  // what ended the echo early, for report()
  base::Event cancelled_;       // through its record, by POST /runs/<id>/cancel
  RunRecorder recorder_;
  // The run's record, from its admission on, named in every answer.
  void record_admitted();
  runs::Outcome recorded_outcome() const;
};

void Run::record_admitted() {
  if (!recorder_) return;
  recorder_.create(name_, query_text_, body_text_);
  ctx_.response.set_header("Run-Id", recorder_.id());
  control_.run_keeper->on_cancel(recorder_.id(), [this] {
    cancelled_.set();
    if (group_) group_->stop();
  });
}

// A run cancelled through its record: its waiting client is told so.
class CancelledError : public skiff::exceptions::StatusError {
 public:
  explicit CancelledError(const std::string& id)
      : StatusError(503, "Run " + id + " was cancelled") {}
  std::string_view type_name() const noexcept override { return "Strategy::CancelledError"; }
};

runs::Outcome Run::recorded_outcome() const {
  if (failure_ || cancelled_.is_set()) return runs::Outcome::cancelled();
  if (group_->timed_out()) return runs::Outcome::timeout();
  if (status_ < 0) return runs::Outcome::signal(-status_);
  return runs::Outcome::status(status_);
}

// Who may run it: nothing is printed or started for anybody else, who is answered 401.
boost::asio::awaitable<bool> Run::authorise() {
  if (control_.access.open()) co_return true;
  std::string raw_body = co_await ctx_.request.read_body();
  const bool allowed = control_.access.allows(ctx_.request.header("Authorization"),
                                              ctx_.request.header("X-Hub-Signature-256"), raw_body);
  if (!allowed) {
    control_.metrics.not_run(name_, Metrics::Outcome::kUnauthorized);
    ctx_.response.set_status_code(401);
    ctx_.response.set_header("WWW-Authenticate", "Bearer");
    co_return false;
  }
  params_.use_body(std::move(raw_body));
  co_return true;
}

// Answers `status` with a plain message, logged as one line: an expected
// refusal, not an error with its trace.
boost::asio::awaitable<void> Run::refuse(int status, std::string message) {
  co_await skiff::log_async("Strategy '" + detail::printable(name_) + "': " + message);
  ctx_.response.set_status_code(status);
  ctx_.response.set_content_type("text/plain; charset=utf-8");
  co_await ctx_.response.write(message + "\n");
}

// A client may shorten the run's time limit with Strategy-Timeout (seconds),
// never lengthen it; a value that does not parse is answered 400.
boost::asio::awaitable<bool> Run::read_time_limit() {
  const auto header = ctx_.request.header("Strategy-Timeout");
  if (!header) co_return true;
  const auto asked = parse_seconds(*header);
  if (!asked || asked->count() <= 0) {
    co_await refuse(400, "Strategy-Timeout must be a number of seconds above 0, not \"" +
                             detail::printable(*header) + "\"");
    co_return false;
  }
  if (!limit_ || *asked < *limit_) limit_ = *asked;
  co_return true;
}

// A body or query that exec would refuse is answered 413 before the run
// waits or starts.
boost::asio::awaitable<bool> Run::check_size() {
  if (body_on_stdin()) co_return true;
  static const std::map<std::string, std::string> kNoVariables;
  const auto problem =
      too_large_for_exec(body_text_, query_text_, {command_, body_text_, query_text_},
                         own_ ? own_->env : kNoVariables);
  if (!problem) co_return true;
  co_await refuse(413, *problem);
  co_return false;
}

// Collects the parameters as the strategy gets them and echoes them with its
// name; a name that is not one file of the directory fails as a missing file.
boost::asio::awaitable<void> Run::read_parameters() {
  query_text_ = skiff::write_query_text(params_.query());
  body_text_ = skiff::write_json_text(*co_await params_.json());
  co_await echo_line(name_);
  co_await echo_line(query_text_);
  co_await echo_line(body_text_);
  command_ = dir_ + "/" + name_;
  if (!single_file_name(name_)) {
    control_.metrics.not_run(name_, Metrics::Outcome::kStartError);
    throw errors::FileNotFoundError("Error executing process: '" + detail::printable(command_) +
                                    "': " + std::strerror(ENOENT));
  }
}

// Waits for a slot: at once within the limits, else in the queue, unless the
// queue is full (503) or the client leaves meanwhile (499).
boost::asio::awaitable<bool> Run::admit() {
  slot_ = control_.queue.try_acquire(name_);
  if (slot_ || control_.queue.queued() < control_.queue.limits().max_queued) record_admitted();
  if (slot_) co_return true;
  try {
    // Named parts: g++ 12 may destroy a temporary of a co_await expression twice.
    auto acquire = control_.queue.acquire(name_);
    auto gone = ctx_.client_gone();
    auto cancelled = cancelled_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto race = std::move(acquire) || std::move(gone) || std::move(cancelled);
    auto turn = co_await std::move(race);
    if (turn.index() == 2) {
      control_.metrics.not_run(name_, Metrics::Outcome::kCancelled);
      throw CancelledError(recorder_.id());
    }
    if (turn.index() == 1) {
      ctx_.response.set_status_code(499);  // nginx's "client closed request", for the log
      co_return false;
    }
    slot_ = std::move(std::get<0>(turn));
  } catch (const RunQueue::Full&) {
    control_.metrics.not_run(name_, Metrics::Outcome::kRefused);
    ctx_.response.set_status_code(503);
    ctx_.response.set_header("Retry-After", "1");
    co_return false;
  }
  co_return true;
}

// Starts the strategy, in a process group of its own; a client that asked
// for a stream gets its output as events from here on.
boost::asio::awaitable<void> Run::start() {
  auto executor = co_await boost::asio::this_coro::executor;
  if (EventStream::wanted(ctx_.request))
    stream_ = std::make_shared<EventStream>(ctx_.response, executor, control_.stream_keepalive);
  started_ = std::chrono::steady_clock::now();
  base::UniqueFd input;
  ChildOptions options = child_options(own_, &input, control_.niceness);
  options.own_process_group = true;
  if (stream_) options.error_lines = error_lines_to(stream_);
  const std::string body_argument = body_on_stdin() ? "-" : body_text_;
  recorder_.record_error_lines(options.error_lines);
  const std::uint64_t stops_before = control_.stops();
  try {
    // Named: g++ 12 may destroy a temporary of a co_await expression twice.
    auto launched = ChildProcess::launch(executor, command_, {command_, body_argument, query_text_},
                                         std::move(options));
    child_.emplace(ChildProcess::adopt(co_await std::move(launched)));
  } catch (const std::exception& e) {
    control_.metrics.not_run(name_, Metrics::Outcome::kStartError);
    recorder_.finish(runs::Outcome::start_error(e.what()));
    throw;
  }
  recorder_.started(child_->pid());
  control_.metrics.started(name_);
  if (input) {
    // A task of its own, so that echoing the output never waits for the input.
    boost::asio::co_spawn(executor, feed_input(std::move(input), body_text_),
                          boost::asio::detached);
  }
  group_ = control_.add(child_->pid(), limit_, grace(), stops_before);
  if (cancelled_.is_set()) group_->stop();  // while it was being started
}

// How the run ended, in headers of the synchronous answer, and the status its
// settings give a failed run.
void Run::answer_outcome() {
  if (stream_) return;
  if (status_ < 0)
    ctx_.response.set_header("Run-Signal", std::to_string(-status_));
  else
    ctx_.response.set_header("Run-Exit-Status", std::to_string(status_));
  if (status_ != 0 && !group_->timed_out() && own_ && own_->failure_status)
    ctx_.response.set_status_code(static_cast<int>(*own_->failure_status));
}

// Echoes its output (and streams it) until it has ended, then waits for it.
// A failure meanwhile is kept for report(), which must run after it.
boost::asio::awaitable<void> Run::echo() {
  try {
    if (stream_) co_await stream_->open();
    for (;;) {
      std::optional<std::string> line = co_await child_->read_line_or_exit();
      if (!line) break;
      recorder_.line(runs::OutputStream::kStdout, *line);
      if (stream_) {
        std::string event = EventStream::data("", *line);
        co_await stream_->send(std::move(event));
      }
      line->push_back('\n');
      co_await echo_line(*line);
    }
    co_await echo_line("");
    status_ = co_await child_->wait();
  } catch (...) {
    failure_ = std::current_exception();
  }
}

// Counts the ended run, ends its stream with the exit event, and fails the
// request for a run that failed or, unless streamed, went over its time limit.
boost::asio::awaitable<void> Run::report() {
  control_.remove(group_);
  const auto duration = std::chrono::steady_clock::now() - started_;
  if (!failure_)
    control_.metrics.ended(name_,
                           cancelled_.is_set() ? Metrics::Outcome::kCancelled
                                               : outcome_of(status_, group_->timed_out()),
                           duration);
  recorder_.finish(recorded_outcome());
  if (stream_) {
    if (!failure_) {
      std::string event = exit_event(status_, group_->timed_out(), duration);
      co_await stream_->send(std::move(event));
    }
    co_await stream_->close();
  }
  if (failure_) {
    // No child is left behind by a failed request; a failing SIGTERM replaces the error.
    if (!child_->terminated()) child_->terminate();
    std::rethrow_exception(failure_);
  }
  if (cancelled_.is_set() && !stream_) throw CancelledError(recorder_.id());
  answer_outcome();
  if (group_->timed_out()) {
    // A streamed run has had its answer: its exit event tells of the limit.
    if (!stream_) throw TimeoutError(name_, *limit_);
    std::string line = TimeoutError(name_, *limit_).what();
    co_await skiff::log_async(std::move(line));
  }
}

}  // namespace

boost::asio::awaitable<void> StrategyEndpoint::operator()(http::Context& ctx) const {
  Run run(dir_, *control_, ctx);
  if (!co_await run.authorise()) co_return;
  if (!co_await run.read_time_limit()) co_return;
  co_await run.read_parameters();
  if (!co_await run.check_size()) co_return;
  if (run.detaches()) co_return co_await run.detach();
  if (!co_await run.admit()) co_return;
  co_await run.start();
  co_await run.echo();
  co_await run.report();
}

}  // namespace app
