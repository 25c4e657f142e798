/*
 * Answers a run request with 202 and its record, then carries the run out on a coroutine of its
 * own. answer_detached checks the queue's room, creates the record and spawns run_detached only
 * when that record is new. run_detached waits for a slot if it was given none, launches the child,
 * records and echoes its lines, and finishes the record with the outcome. Both work on one
 * RunControl held by reference, which must outlive the spawned task. A cancel acts through an
 * event while the run is queued or starting, and through its group afterwards.
 */
#include "app/detached_run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/process.hpp"
#include "app/run_control.hpp"
#include "app/run_keeper.hpp"
#include "app/run_setup.hpp"
#include "app/runs/run_id.hpp"
#include "base/output.hpp"
#include "base/wait/event.hpp"
#include "server_core/context.hpp"
#include "skiff/log_handler.hpp"

namespace app {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Adds the newline that the line reader took off; an empty line becomes a lone newline.
boost::asio::awaitable<void> echo(std::string line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  co_await base::standard_output().write(std::move(line), base::Output::Kind::kBulk);
}

// The order decides: a stopped child usually ends by a signal too, so the cause is asked before
// the status. Status -15 after a timeout gives timeout, -15 with no known cause gives signal(15),
// and 3 gives status(3).
runs::Outcome outcome_of(int status, const RunGroup& group, bool cancelled) {
  if (cancelled) return runs::Outcome::cancelled();
  if (group.timed_out()) return runs::Outcome::timeout();
  if (status < 0) return runs::Outcome::signal(-status);
  return runs::Outcome::status(status);
}

// The run itself, after its answer: waits for a slot (unless it has one),
// runs the strategy and records its end. A cancel reaches it queued or running.
boost::asio::awaitable<void> run_detached(DetachedRequest request, std::string id,
                                          RunQueue::Slot slot, RunControl& control) {
  RunKeeper& keeper = *control.run_keeper;
  RunRecorder recorder(&keeper);
  recorder.adopt(id);
  keeper.detached_began();
  // A destructor does the counting down, so that early returns and exceptions are covered as well.
  struct Count {
    RunKeeper& keeper;
    ~Count() { keeper.detached_ended(); }
  } count{keeper};
  base::Event cancelled;
  std::shared_ptr<RunGroup> group;
  // The callback refers to locals of this coroutine's frame. Until the group exists only the event
  // is set, and the code below looks at it.
  keeper.on_cancel(id, [&cancelled, &group] {
    cancelled.set();
    if (group) group->stop();
  });
  if (!slot) {
    auto acquire = control.queue.acquire(request.name);
    // as_tuple hands over an error of the wait as a value instead of throwing it.
    auto cancel = cancelled.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // The first to complete wins and the other is cancelled: index 0 carries the slot, index 1
    // means the cancel came first.
    auto race = std::move(acquire) || std::move(cancel);
    auto turn = co_await std::move(race);
    if (turn.index() == 1) {
      control.metrics.not_run(request.name, Metrics::Outcome::kCancelled);
      co_return;  // the recorder ends it cancelled
    }
    slot = std::move(std::get<0>(turn));
  }
  auto executor = co_await boost::asio::this_coro::executor;
  const StrategySettings* own = request.settings ? request.settings->find(request.name) : nullptr;
  base::UniqueFd input;
  ChildOptions options = child_options(own, &input, control.niceness);
  // With its own group the child is signalled by negative pid, which also reaches the processes it
  // started in that group.
  options.own_process_group = true;
  const std::string body_argument = body_on_stdin(own) ? "-" : request.body;
  // Must come before the launch, which takes the options by move.
  recorder.record_error_lines(options.error_lines, /*lossless=*/true);
  std::optional<ChildProcess> child;
  // Read before the launch suspends and handed to control.add with the child, so that a stop made
  // in between shows as a changed count.
  const std::uint64_t stops_before = control.stops();
  try {
    // Named: g++ 12 may destroy a temporary of a co_await expression twice.
    auto launched =
        ChildProcess::launch(executor, request.command,
                             {request.command, body_argument, request.query}, std::move(options));
    child.emplace(ChildProcess::adopt(co_await std::move(launched)));
  } catch (const std::exception& e) {
    // The run was never counted as started, so it is counted as not run rather than ended.
    control.metrics.not_run(request.name, Metrics::Outcome::kStartError);
    recorder.finish(runs::Outcome::start_error(e.what()));
    co_return;
  }
  recorder.started(child->pid());
  control.metrics.started(request.name);
  if (input) {
    // A task of its own, so that echoing the output never waits for the input.
    boost::asio::co_spawn(executor, feed_input(std::move(input), request.body),
                          boost::asio::detached);
  }
  group = control.add(child->pid(), request.limit, request.grace, stops_before);
  if (cancelled.is_set()) group->stop();  // while it was being started
  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  try {
    for (;;) {
      std::optional<std::string> line = co_await child->read_line_or_exit();
      if (!line) break;
      // Recorded before the echo, which takes the string by move.
      recorder.line(runs::OutputStream::kStdout, *line);
      // Its record is all a detached run leaves: its output waits for the
      // store rather than being dropped (the child waits on a full pipe).
      if (keeper.records().backlogged()) co_await keeper.records().room();
      std::string text = std::move(*line);
      co_await echo(std::move(text));
    }
    // The empty text is echoed as a blank line after the run's output.
    std::string end;
    co_await echo(std::move(end));
    status = co_await child->wait();
  } catch (...) {
    // The rethrown exception ends in the completion handler given to co_spawn, which logs it.
    control.remove(group);
    if (!child->terminated()) child->terminate();
    throw;
  }
  control.remove(group);
  const auto outcome = outcome_of(status, *group, cancelled.is_set());
  // Follows the outcome, not the bare status: a cancelled run that still exits 0 counts as
  // cancelled.
  const auto metric = outcome.kind == runs::Outcome::Kind::kCancelled ? Metrics::Outcome::kCancelled
                      : outcome.kind == runs::Outcome::Kind::kTimeout ? Metrics::Outcome::kTimeout
                      : outcome.kind == runs::Outcome::Kind::kSignal  ? Metrics::Outcome::kSignal
                      : status == 0                                   ? Metrics::Outcome::kExitZero
                                    : Metrics::Outcome::kExitNonzero;
  control.metrics.ended(request.name, metric, std::chrono::steady_clock::now() - started);
  recorder.finish(outcome);
}

// Made outside the coroutines: gcc 12 cannot build a braced json inside one.
nlohmann::json error_body(const char* what) {
  nlohmann::json body;
  body["error"] = what;
  return body;
}

boost::asio::awaitable<void> answer(http::Context& ctx, int status, nlohmann::json body) {
  ctx.response.set_status_code(status);
  ctx.response.set_content_type("application/json");
  co_await ctx.response.write(body.dump());
  co_await ctx.response.close();
}

}  // namespace

// The text may stand anywhere in the header, so "wait=5, respond-async" counts too.
bool wants_detached(const http::Request& request) {
  const auto prefer = request.header("Prefer");
  return prefer && prefer->find("respond-async") != std::string::npos;
}

boost::asio::awaitable<void> answer_detached(http::Context& ctx, DetachedRequest request,
                                             RunControl& control) {
  RunKeeper& keeper = *control.run_keeper;
  // The queue's room is checked before a record is made for a run that cannot wait.
  RunQueue::Slot slot = control.queue.try_acquire(request.name);
  // Refused only when no slot is free and the queue is full: with max_queued 10, the run is
  // refused at 10 waiting, while at 9 it goes on with an empty slot and waits in run_detached.
  if (!slot && control.queue.queued() >= control.queue.limits().max_queued) {
    control.metrics.not_run(request.name, Metrics::Outcome::kRefused);
    ctx.response.set_header("Retry-After", "1");
    co_return co_await answer(ctx, 503, error_body("too many runs wait already"));
  }
  runs::NewRun run;
  run.id = runs::make_run_id();
  run.strategy = request.name;
  run.query = request.query;
  run.body = request.body;
  run.detached = true;
  run.instance_id = keeper.instance_id();
  run.max_output_bytes = keeper.output_max();
  if (auto key = ctx.request.header("Idempotency-Key")) run.idempotency_key = *key;
  std::optional<runs::CreateResult> created;
  try {
    created = co_await keeper.records().create(std::move(run));
  } catch (const runs::StoreError&) {
    // Counted by the records, and logged by the keeper at most once a minute.
  }
  // Empty when the store failed: no run starts without its record.
  if (!created) {
    ctx.response.set_header("Retry-After", "5");
    co_return co_await answer(ctx, 503, error_body("the run records cannot be written"));
  }
  const runs::RunRecord& record = created->record;
  ctx.response.set_header("Run-Id", record.id);
  if (created->status == runs::CreateResult::Status::kKeyConflict)
    co_return co_await answer(ctx, 422, error_body("Idempotency-Key was used for another request"));
  ctx.response.set_header("Location", "/runs/" + record.id);
  ctx.response.set_header("Preference-Applied", "respond-async");
  // A repeated key with the same request gets the existing record and 202, but starts no second
  // run.
  if (created->status == runs::CreateResult::Status::kCreated) {
    auto executor = co_await boost::asio::this_coro::executor;
    // The request, id and slot are passed by value and live in the task's frame, since this
    // coroutine ends before the run does.
    auto task = run_detached(std::move(request), record.id, std::move(slot), control);
    boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        skiff::log(std::string("A detached run failed: ") + e.what());
      }
    });
  }
  nlohmann::json body = runs::to_json(record);
  co_await answer(ctx, 202, std::move(body));
}

}  // namespace app
