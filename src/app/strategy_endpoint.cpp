#include "app/strategy_endpoint.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "app/detail/printable.hpp"
#include "app/event_stream.hpp"
#include "app/process.hpp"
#include "app/run_control.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"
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
  co_await base::standard_output().write(std::move(line), base::Output::Kind::bulk);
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
    co_await base::standard_error().write(std::move(line), base::Output::Kind::bulk);
    co_await stream->send(std::move(event));
  };
}

Metrics::Outcome outcome_of(int status, bool timed_out) {
  if (timed_out) return Metrics::Outcome::timeout;
  if (status < 0) return Metrics::Outcome::signal;
  return status == 0 ? Metrics::Outcome::exit_zero : Metrics::Outcome::exit_nonzero;
}

}  // namespace

boost::asio::awaitable<void> StrategyEndpoint::operator()(http::Context& ctx) const {
  RunControl& control = *control_;
  auto& params = skiff::params(ctx);
  const std::string name = params.url_param("strategy");

  // Who may run it: nothing is printed or started for anybody else.
  if (!control.access.open()) {
    std::string raw_body = co_await ctx.request.read_body();
    const bool allowed = control.access.allows(ctx.request.header("Authorization"),
                                               ctx.request.header("X-Hub-Signature-256"), raw_body);
    if (!allowed) {
      control.metrics.not_run(name, Metrics::Outcome::unauthorized);
      ctx.response.set_status_code(401);
      ctx.response.set_header("WWW-Authenticate", "Bearer");
      co_return;
    }
    params.use_body(std::move(raw_body));
  }

  // Collect the parameters
  const std::string query_text = skiff::write_query_text(params.query());
  const std::string body_text = skiff::write_json_text(*co_await params.json());
  co_await echo_line(name);
  co_await echo_line(query_text);
  co_await echo_line(body_text);
  const std::string command = dir_ + "/" + name;
  if (!single_file_name(name)) {
    control.metrics.not_run(name, Metrics::Outcome::start_error);
    throw errors::FileNotFoundError("Error executing process: '" + detail::printable(command) +
                                    "': " + std::strerror(ENOENT));
  }

  // Wait for a slot: at once within the limits, else in the queue, unless
  // the queue is full or the client leaves meanwhile.
  RunQueue::Slot slot = control.queue.try_acquire(name);
  if (!slot) {
    try {
      // Named parts: g++ 12 may destroy a temporary of a co_await expression twice.
      auto acquire = control.queue.acquire(name);
      auto gone = ctx.client_gone();
      auto race = std::move(acquire) || std::move(gone);
      auto turn = co_await std::move(race);
      if (turn.index() == 1) {
        ctx.response.set_status_code(499);  // nginx's "client closed request", for the log
        co_return;
      }
      slot = std::move(std::get<0>(turn));
    } catch (const RunQueue::Full&) {
      control.metrics.not_run(name, Metrics::Outcome::refused);
      ctx.response.set_status_code(503);
      ctx.response.set_header("Retry-After", "1");
      co_return;
    }
  }

  // Start the strategy, in a process group of its own; a client that asked
  // for a stream gets its output as events from here on.
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<EventStream> stream;
  if (EventStream::wanted(ctx.request))
    stream = std::make_shared<EventStream>(ctx.response, executor, control.stream_keepalive);
  const auto started = std::chrono::steady_clock::now();
  std::optional<ChildProcess> child;
  ChildOptions options;
  options.own_process_group = true;
  if (stream) options.error_lines = error_lines_to(stream);
  try {
    child.emplace(ChildProcess::start(executor, command, {command, body_text, query_text},
                                      std::move(options)));
  } catch (...) {
    control.metrics.not_run(name, Metrics::Outcome::start_error);
    throw;
  }
  control.metrics.started(name);
  const std::shared_ptr<RunGroup> run = control.add(child->pid());

  // Echo its output until it has ended, then wait for it
  std::exception_ptr failure;
  int status = 0;
  try {
    if (stream) co_await stream->open();
    for (;;) {
      std::optional<std::string> line = co_await child->read_line_or_exit();
      if (!line) break;
      if (stream) {
        std::string event = EventStream::data("", *line);
        co_await stream->send(std::move(event));
      }
      line->push_back('\n');
      co_await echo_line(*line);
    }
    co_await echo_line("");
    status = co_await child->wait();
  } catch (...) {
    failure = std::current_exception();
  }
  control.remove(run);
  const auto duration = std::chrono::steady_clock::now() - started;
  if (!failure) control.metrics.ended(name, outcome_of(status, run->timed_out()), duration);
  if (stream) {
    if (!failure) {
      std::string event = exit_event(status, run->timed_out(), duration);
      co_await stream->send(std::move(event));
    }
    co_await stream->close();
  }
  if (failure) {
    // No child is left behind by a failed request; a failing SIGTERM replaces the error.
    if (!child->terminated()) child->terminate();
    std::rethrow_exception(failure);
  }
  if (run->timed_out()) {
    // A streamed run has had its answer: its exit event tells of the limit.
    if (!stream) throw TimeoutError(name, *control.timeout);
    std::string line = TimeoutError(name, *control.timeout).what();
    co_await skiff::log_async(std::move(line));
  }
}

}  // namespace app
