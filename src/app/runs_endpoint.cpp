/*
 * Serves the stored run records over HTTP: lists and fetches them, sends their output as text or
 * as live events, and cancels or deletes them. add_run_routes wraps the handler of each route in
 * guarded, which checks access first and turns a StoreError into a 503. A handler then checks its
 * parameters, awaits the keeper's records and answers, mostly through the JSON helpers. Nothing is
 * kept here between requests; the routes share the keeper and the control they were given, so both
 * must outlive them.
 */
#include "app/runs_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <nlohmann/json.hpp>

#include "app/event_stream.hpp"
#include "app/run_control.hpp"
#include "app/run_keeper.hpp"
#include "app/runs/run_record.hpp"
#include "server_core/context.hpp"
#include "skiff/dsl.hpp"
#include "skiff/ext/context.hpp"
#include "skiff/form_decoder.hpp"
#include "skiff/param_parser.hpp"

namespace app {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Awaitable = boost::asio::awaitable<void>;

constexpr std::size_t kDefaultLimit = 50;
// The 400 text in list_runs spells this number out, so the two have to change together.
constexpr std::size_t kMaxLimit = 500;
// Batch size of both output readers, which also compare it with the number of lines they got: a
// full batch means more may be stored, a shorter one that the end was reached for now.
constexpr std::size_t kLinesPerRead = 500;
// How often a reader looks again at a run of another instance, which cannot wake it.
constexpr auto kOtherInstancePoll = std::chrono::milliseconds(500);

// The body is taken by value because a coroutine keeps its parameters in its own frame, where they
// survive each suspension. Status and headers are set before the write, since HTTP sends them
// ahead of the body.
Awaitable answer_json(http::Context& ctx, int status, nlohmann::json body) {
  ctx.response.set_status_code(status);
  ctx.response.set_content_type("application/json");
  ctx.response.set_header("Cache-Control", "no-store");
  co_await ctx.response.write(body.dump());
  // Complete: no error page of the framework is added to an error answered here.
  co_await ctx.response.close();
}

Awaitable answer_error(http::Context& ctx, int status, std::string what) {
  nlohmann::json body;
  body["error"] = std::move(what);
  co_await answer_json(ctx, status, std::move(body));
}

// Tokens as on the console: a GET has no body for a webhook signature, so
// with a signing secret only nobody may read the records.
bool allowed(const RunControl& control, http::Context& ctx) {
  // When access is open the header is not looked at, so a request without Authorization passes.
  const bool open = control.access.open();
  return open || control.access.allows(ctx.request.header("Authorization"), std::nullopt, {});
}

// The route's work after the access check; errors of the store answer 503.
template <typename Work>
skiff::VoidBlock guarded(RunControl& control, Work work) {
  // The lambda is itself a coroutine and reaches control and work through the closure object, so
  // the block must stay alive while a request is being served. The control is held by reference,
  // the work by copy.
  return [&control, work](http::Context& ctx) -> Awaitable {
    if (!allowed(control, ctx)) {
      ctx.response.set_header("WWW-Authenticate", "Bearer");
      co_await answer_error(ctx, 401, "a valid bearer token is needed");
      co_return;
    }
    // C++ forbids co_await inside a catch handler, so the handler just notes the failure and the
    // 503 is awaited after it. Exceptions other than StoreError pass through to the caller.
    bool failed = false;
    std::string what;
    try {
      co_await work(ctx, skiff::params(ctx));
    } catch (const runs::StoreError& e) {
      failed = true;
      what = e.what();
    }
    if (failed) {
      ctx.response.set_header("Retry-After", "1");
      co_await answer_error(ctx, 503, "the run records cannot be read: " + what);
    }
  };
}

// The single value of a query parameter, or nullopt when absent.
std::optional<std::string> query_value(skiff::ParamParser& params, std::string_view name) {
  // A parameter given twice counts with its last value: ?limit=5&limit=10 yields "10".
  const auto& values = params.query().values(name);
  if (values.empty()) return std::nullopt;
  return values.back();
}

// The whole text must be one unsigned decimal number. from_chars refuses an empty text, a sign, a
// leading space and a value too large for size_t; comparing the end pointer refuses trailing
// characters, as in "12x".
std::optional<std::size_t> parse_count(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Awaitable list_runs(RunKeeper& keeper, http::Context& ctx, skiff::ParamParser& params) {
  runs::ListQuery query;
  query.limit = kDefaultLimit;
  query.strategy = query_value(params, "strategy");
  // An absent state leaves the filter unset, while an unknown one is answered with 400 instead of
  // being dropped, which would list runs of all states.
  if (auto state = query_value(params, "state")) {
    query.state = runs::parse_state(*state);
    if (!query.state)
      co_return co_await answer_error(ctx, 400, "state must be queued, running or ended");
  }
  if (auto limit = query_value(params, "limit")) {
    const auto n = parse_count(*limit);
    if (!n || *n < 1 || *n > kMaxLimit)
      co_return co_await answer_error(ctx, 400, "limit must be a whole number from 1 to 500");
    query.limit = *n;
  }
  // The cursor goes to the store unchecked. A client pages on by sending the "next" of one answer
  // as the "before" of its next request.
  query.before = query_value(params, "before");
  runs::ListPage page = co_await keeper.records().list(std::move(query));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& run : page.runs) list.push_back(runs::to_json(run));
  // Both branches must have the same type, hence the explicit json values; a default one is null,
  // which tells the client that there are no further pages.
  nlohmann::json next = page.next_before ? nlohmann::json(*page.next_before) : nlohmann::json();
  nlohmann::json body;
  body["runs"] = std::move(list);
  body["next"] = std::move(next);
  co_await answer_json(ctx, 200, std::move(body));
}

Awaitable get_run(RunKeeper& keeper, http::Context& ctx, skiff::ParamParser& params) {
  auto record = co_await keeper.records().get(params.url_param("id"));
  if (!record) co_return co_await answer_error(ctx, 404, "no such run");
  co_await answer_json(ctx, 200, runs::to_json(*record));
}

Awaitable cancel_run(RunKeeper& keeper, http::Context& ctx, skiff::ParamParser& params) {
  const std::string id = params.url_param("id");
  // The request is recorded in the store before anything is cancelled here, so it also reaches a
  // run that belongs to another instance. Not found and ended leave early; any other result goes
  // on to the 202.
  const runs::CancelResult result = co_await keeper.records().request_cancel(id);
  if (result == runs::CancelResult::kNotFound)
    co_return co_await answer_error(ctx, 404, "no such run");
  if (result == runs::CancelResult::kEnded)
    co_return co_await answer_error(ctx, 409, "the run has ended already");
  // A run of another instance is cancelled there, at its next look at the store.
  keeper.cancel_here(id);
  // Read again so that the answer shows the record as it stands after the request. It may have
  // been erased since, hence the second 404. The status is 202 because the run may still be going
  // on when the answer is sent.
  auto record = co_await keeper.records().get(id);
  if (!record) co_return co_await answer_error(ctx, 404, "no such run");
  co_await answer_json(ctx, 202, runs::to_json(*record));
}

Awaitable delete_run(RunKeeper& keeper, http::Context& ctx, skiff::ParamParser& params) {
  // The store tests the run's state and erases it in one call, so no separate look at the record
  // is needed that could be outdated by the time of the erase.
  const runs::EraseResult result = co_await keeper.records().erase(params.url_param("id"));
  if (result == runs::EraseResult::kNotFound)
    co_return co_await answer_error(ctx, 404, "no such run");
  if (result == runs::EraseResult::kNotEnded)
    co_return co_await answer_error(ctx, 409, "the run has not ended");
  ctx.response.set_status_code(204);
}

// The "exit" event of a streamed run, from its record.
std::string exit_event(const runs::RunRecord& record) {
  // Ordered, so that the outcome's own fields come first and "seconds" last; a plain json object
  // would sort its keys.
  nlohmann::ordered_json outcome;
  if (record.outcome) {
    // Needs a name: items() refers to the object it is called on, and a temporary would be gone
    // before the loop body runs.
    const nlohmann::json how = runs::to_json(*record.outcome);
    for (const auto& [key, value] : how.items()) outcome[key] = value;
  }
  outcome["seconds"] = record.seconds().value_or(0);
  return EventStream::data("exit", outcome.dump());
}

// The run's lines as events from `after` on, following it until its end.
Awaitable stream_output(RunKeeper& keeper, const RunControl& control, http::Context& ctx,
                        std::string id, std::int64_t after) {
  // Sends batches of stored lines until a read comes back short, then looks at the record: an
  // ended run gets its exit event, one still going is waited for. The id is a by-value parameter,
  // so it lives as long as this coroutine.
  auto executor = co_await boost::asio::this_coro::executor;
  EventStream stream(ctx.response, executor, control.stream_keepalive);
  ctx.response.set_header("Run-Id", id);
  co_await stream.open();
  const auto news = keeper.follow(id);
  boost::asio::steady_timer poll(executor);
  while (stream.connected()) {
    // Reset before the read, not after it: a line announced while the read is under way then
    // leaves the event set, and the wait below returns at once instead of missing it.
    news->reset();
    auto lines = co_await keeper.records().read_output(id, after + 1, kLinesPerRead);
    for (auto& line : lines) {
      after = line.line;
      std::string event =
          "id: " + std::to_string(line.line) + "\n" +
          EventStream::data(line.stream == runs::OutputStream::kStderr ? "stderr" : "", line.text);
      co_await stream.send(std::move(event));
    }
    // A full batch may have more behind it, so the record is not looked at until the stored lines
    // are used up.
    if (lines.size() == kLinesPerRead) continue;
    auto record = co_await keeper.records().get(id);
    if (!record) break;
    if (record->state == runs::RunState::kEnded) {
      // Lines stored before the end was are all read by now, unless more came meanwhile.
      auto rest = co_await keeper.records().read_output(id, after + 1, 1);
      // Between the short read and the look at the record, more lines may have been stored. One
      // found here sends the loop round again to deliver it, so the exit event stays last.
      if (!rest.empty()) continue;
      std::string exit = exit_event(*record);
      co_await stream.send(std::move(exit));
      break;
    }
    // Woken by this instance's lines; another instance's runs are looked at now and then.
    poll.expires_after(kOtherInstancePoll);
    auto woken = news->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto timed = poll.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // The first of the two waits to complete cancels the other. as_tuple returns errors as values,
    // so neither a cancelled wait nor a failed one throws out of the loop.
    co_await (std::move(woken) || std::move(timed));
    co_await keeper.records().flush();
  }
  co_await stream.close();
}

Awaitable get_output(RunKeeper& keeper, const RunControl& control, http::Context& ctx,
                     skiff::ParamParser& params) {
  const std::string id = params.url_param("id");
  // Looked up before any output is sent, because a 404 is no longer possible once the response has
  // begun.
  auto record = co_await keeper.records().get(id);
  if (!record) co_return co_await answer_error(ctx, 404, "no such run");
  if (EventStream::wanted(ctx.request)) {
    std::int64_t after = 0;
    if (auto last = ctx.request.header("Last-Event-ID")) {
      const auto n = parse_count(*last);
      if (!n) co_return co_await answer_error(ctx, 400, "Last-Event-ID must be a line number");
      after = static_cast<std::int64_t>(*n);
    }
    co_return co_await stream_output(keeper, control, ctx, id, after);
  }
  ctx.response.set_content_type("text/plain; charset=utf-8");
  ctx.response.set_header("Cache-Control", "no-store");
  std::int64_t from = 1;
  for (;;) {
    auto lines = co_await keeper.records().read_output(id, from, kLinesPerRead);
    std::string text;
    for (const auto& line : lines) {
      // Moves on for stderr lines too, although they are left out of the text; otherwise a batch
      // ending in stderr lines would be read again.
      from = line.line + 1;
      if (line.stream != runs::OutputStream::kStdout) continue;
      text += line.text;
      text += '\n';
    }
    if (!text.empty()) co_await ctx.response.write(text);
    // Ends at the first short batch: 1200 lines take reads of 500, 500 and 200. A run still going
    // therefore yields what is stored by now, without waiting for more.
    if (lines.size() < kLinesPerRead) break;
  }
}

}  // namespace

void add_run_routes(RunKeeper& keeper, RunControl& control) {
  using Params = skiff::ParamParser;
  // The handlers are kept after this function returns, so they copy pointers instead of capturing
  // the reference parameters. They are plain lambdas that hand on the awaitable of the coroutine
  // they call.
  auto* k = &keeper;
  auto* c = &control;
  skiff::get("/runs", guarded(control, [k](http::Context& ctx, Params& p) {
               return list_runs(*k, ctx, p);
             }));
  skiff::get("/runs/:id",
             guarded(control, [k](http::Context& ctx, Params& p) { return get_run(*k, ctx, p); }));
  skiff::get("/runs/:id/output", guarded(control, [k, c](http::Context& ctx, Params& p) {
               return get_output(*k, *c, ctx, p);
             }));
  skiff::post("/runs/:id/cancel", guarded(control, [k](http::Context& ctx, Params& p) {
                return cancel_run(*k, ctx, p);
              }));
  skiff::delete_("/runs/:id", guarded(control, [k](http::Context& ctx, Params& p) {
                   return delete_run(*k, ctx, p);
                 }));
}

}  // namespace app
