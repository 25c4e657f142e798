/*
 * Sends requests through the init handler, the exception handler and a failing action, then checks
 * the answer, the log and the exception that got out, if there was one. run_chain links the
 * handlers, runs them on an io_context and parses the bytes collected in a string sink. The
 * throw_* functions build the failing actions. Error blocks, environment and logger are shared by
 * the whole process, so the fixture resets them before a test, and tables that register blocks per
 * row call reset() for each row. Within a test, blocks and log text carry over from one run_chain
 * call to the next until then.
 */
#include "skiff/exception_handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "server_core/context.hpp"
#include "skiff.hpp"
#include "skiff/config.hpp"
#include "skiff/handler.hpp"
#include "skiff/helpers/exceptions.hpp"
#include "skiff/helpers/templates.hpp"
#include "skiff/log_handler.hpp"
#include "support/http_client.hpp"
#include "support/in_memory.hpp"
#include "tracer/symboliser.hpp"

namespace {

using boost::asio::awaitable;

// The end of the chain: runs the test's action (which usually throws).
class Action : public http::Handler {
 public:
  using Body = std::function<awaitable<void>(http::Context&)>;
  explicit Action(Body body) : body_(std::move(body)) {}
  // A coroutine lambda reads its captures from the closure object and not from its own frame, so
  // body_ has to stay alive until this await ends. An exception from the body passes through here
  // to the handler before it in the chain.
  awaitable<void> call(http::Context& ctx) override { co_await body_(ctx); }

 private:
  Body body_;
};

// What one request through init handler -> exception handler -> action produced.
struct Outcome {
  std::string sent;          // raw bytes on the wire
  std::exception_ptr error;  // what left the exception handler, if anything
  test_support::Reply answer;
};

// Runs one request through the chain without sockets. As the server core does,
// a response the chain left open is closed afterwards (when nothing escaped).
Outcome run_chain(Action::Body body, const std::string& target = "/boom",
                  const std::string& method = "GET", http::Headers headers = {}) {
  // Declared before ctx, because the response writes through this pointer and has to be destroyed
  // first.
  test_support::StringSink sink;
  http::Context ctx(http::Request(method, target, 11, std::move(headers)),
                    http::Response(&sink, 11, false));
  skiff::InitHandler init;
  skiff::ExceptionHandler handler;
  Action action(std::move(body));
  // The links are plain pointers to locals. They hold because io.run() finishes the request before
  // this function returns.
  init.set_next(&handler);
  handler.set_next(&action);

  Outcome out;
  // One context for every run: its symbolising helper stays warm between them.
  static boost::asio::io_context io;
  // An io_context that has run out of work stays stopped, and from the second call on run() would
  // return at once. restart() clears that state.
  io.restart();
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // If the chain throws, the coroutine ends here: the close below is skipped and the
        // exception goes to the completion handler.
        co_await init.call(ctx);
        // Completes an answer that the chain left open. One that the action closed itself is not
        // closed a second time.
        if (!ctx.response.closed()) co_await ctx.response.close();
      },
      [&](std::exception_ptr e) { out.error = e; });
  // Runs the coroutine to its end on this thread, so the captured references stay valid and out is
  // complete in the lines that follow.
  io.run();
  out.sent = sink.sent;
  out.answer = test_support::parse_reply(sink.sent);
  return out;
}

// Gets at the text by rethrowing. e must not be null, as std::rethrow_exception requires an
// exception. Assertions such as ASSERT_FALSE can still stream this call, because the streamed part
// is evaluated when the assertion has failed, that is, when an error is present.
std::string message_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "<not a std::exception>";
  }
}

// The co_return behind the throw is not reached, but it makes the lambda a coroutine, so the
// exception is raised while the body is awaited. The message is captured by value, since this
// function has returned by the time the body runs.
Action::Body throw_key_error(std::string message = "Missing hash key: \"strategy\"") {
  return [message](http::Context&) -> awaitable<void> {
    // The developer page test searches the page for the text of this line, including its indent,
    // so both have to change together.
    throw errors::KeyError(message);
    co_return;
  };
}

Action::Body throw_route_not_found() {
  return [](http::Context& ctx) -> awaitable<void> {
    // The exception takes its message from the request in ctx, for example "Requested path:
    // 'GET:/x' was not found."
    throw skiff::exceptions::RouteNotFound(ctx);
    co_return;
  };
}

// Leaves the status alone, so the handler looks for a block under whatever the response has at
// that moment, which is 200 if nothing changed it.
Action::Body throw_custom() {
  return [](http::Context& ctx) -> awaitable<void> {
    throw skiff::exceptions::CustomException(ctx);
    co_return;
  };
}

// The status has to be set before the throw: the handler chooses the block by it, and the message
// names it, as in "Rendered error with 403".
Action::Body set_status_then_custom(int status) {
  return [status](http::Context& ctx) -> awaitable<void> {
    ctx.response.set_status_code(status);
    throw skiff::exceptions::CustomException(ctx);
    co_return;
  };
}

// Process-wide state the handler reads: the error blocks, the environment and the
// logger. Each test starts from an empty table, "development" and a fresh log.
class ExceptionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before reset(), which overwrites the environment with "development".
    saved_environment_ = skiff::config().environment;
    // Each run has a fresh context and so a fresh helper: room for its start
    // on a busy machine or under the sanitizers.
    tracer::set_symbolise_timeout(tracer::kSymboliseNowTimeout);
    reset();
  }
  // Also between the cases of a table.
  void reset() {
    skiff::Config::ERROR_HANDLERS.clear();
    skiff::config().environment = "development";
    // The new logger is installed before the old stream is given up. Moving the stream into log_
    // first would destroy the one the current logger still writes to.
    auto log = std::make_unique<std::ostringstream>();
    skiff::config().set_logger(std::make_unique<skiff::LogHandler>(*log));
    log_ = std::move(log);
  }
  void TearDown() override {
    tracer::set_symbolise_timeout(tracer::kSymboliseTimeout);
    skiff::Config::ERROR_HANDLERS.clear();
    skiff::config().environment = saved_environment_;
    // Replaces the logger while log_ still exists, since the old one writes to the stream that
    // log_ owns.
    skiff::config().set_logger(std::make_unique<skiff::NullLogHandler>());
  }
  // Returns what was logged since the last reset(), so several runs in one test add up.
  std::string log() const { return log_->str(); }

 private:
  std::string saved_environment_;
  std::unique_ptr<std::ostringstream> log_;
};

TEST_F(ExceptionHandlerTest, UnknownRouteAnswersTheNotFoundPageWithoutLogging) {
  // The table is empty after reset(), so the block has to be registered here. Without it the same
  // request ends as a 200 with an empty body, as the next test shows.
  skiff::setup_404();
  auto out = run_chain(throw_route_not_found(), "/nowhere");
  ASSERT_FALSE(out.error) << message_of(out.error);
  EXPECT_EQ(out.answer.status, 404) << out.sent.substr(0, 300);
  EXPECT_EQ(out.answer.header("Content-Type"), "text/html") << out.answer.head;
  EXPECT_EQ(out.answer.body, skiff::templates::NOT_FOUND_PAGE);
  EXPECT_EQ(log(), "");
}

// With no block for 404 the exception is swallowed and not even the status is set, so the
// untouched response closes as an empty 200.
TEST_F(ExceptionHandlerTest, UnknownRouteWithoutNotFoundBlockLeavesTheResponseAlone) {
  auto out = run_chain(throw_route_not_found(), "/nowhere");
  ASSERT_FALSE(out.error) << message_of(out.error);
  EXPECT_EQ(out.answer.status, 200);
  EXPECT_EQ(out.answer.body, "");
  EXPECT_EQ(log(), "");
}

TEST_F(ExceptionHandlerTest, BlocksReceiveTheFrameworkExceptionsWithTheirMessages) {
  std::vector<std::string> seen;
  // Notes type and message of what the block receives. It refers to the local seen, and TearDown
  // clears the table, so the reference is not used after the test.
  auto remember = [&](http::Context&, const std::exception& e) {
    seen.push_back(std::string(errors::type_name_of(e)) + ": " + e.what());
    return std::string("block");
  };
  skiff::config().add_error_handler(404, remember);
  skiff::config().add_error_handler(403, remember);
  run_chain(throw_route_not_found(), "/x", "GET");
  // An empty target is reported as "/", which gives 'PATCH:/' in the message.
  run_chain(throw_route_not_found(), "", "PATCH");
  run_chain(set_status_then_custom(403));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Skiff::Exceptions::RouteNotFound: Requested path: 'GET:/x' was not found.",
                      "Skiff::Exceptions::RouteNotFound: Requested path: 'PATCH:/' was not found.",
                      "Skiff::Exceptions::CustomException: Rendered error with 403"}));
}

TEST_F(ExceptionHandlerTest, CustomExceptionRendersTheBlockForTheCurrentStatus) {
  skiff::config().add_error_handler(
      403, [](http::Context&, const std::exception&) { return std::string("<p>not for you</p>"); });
  // A decoy: its text would appear if the block were chosen by something other than the response's
  // status of 403.
  skiff::config().add_error_handler(
      404, [](http::Context&, const std::exception&) { return std::string("wrong block"); });
  auto out = run_chain(set_status_then_custom(403));
  ASSERT_FALSE(out.error) << message_of(out.error);
  EXPECT_EQ(out.answer.status, 403);
  EXPECT_EQ(out.answer.body, "<p>not for you</p>");
  EXPECT_EQ(log(), "");

  // A status without a block: the handler adds nothing, the route's status stays.
  out = run_chain(set_status_then_custom(418));
  ASSERT_FALSE(out.error) << message_of(out.error);
  EXPECT_EQ(out.answer.status, 418);
  EXPECT_EQ(out.answer.body, "");
}

TEST_F(ExceptionHandlerTest, BlockKeepsAContentTypeTheRouteChose) {
  skiff::config().add_error_handler(
      403, [](http::Context&, const std::exception&) { return std::string("{\"error\":403}"); });
  // The type is set before the throw and the block's text goes out under it. The answer to an
  // ordinary exception differs: it replaces the route's type with text/html.
  auto out = run_chain([](http::Context& ctx) -> awaitable<void> {
    ctx.response.set_content_type("application/json");
    ctx.response.set_status_code(403);
    throw skiff::exceptions::CustomException(ctx);
    co_return;
  });
  EXPECT_EQ(out.answer.header("Content-Type"), "application/json") << out.answer.head;
  EXPECT_EQ(out.answer.body, "{\"error\":403}");
}

// An ordinary exception: what the answer is, by environment, without a 500 block.
TEST_F(ExceptionHandlerTest, OrdinaryExceptionAnswers500ByEnvironment) {
  struct Case {
    std::string environment;
    bool developer_page;
  };
  // The name is compared exactly. "production" gives the short page, while another case, a
  // trailing blank or an empty name gives the developer page.
  const std::vector<Case> cases = {
      {"development", true}, {"production", false}, {"Production", true},
      {"production ", true}, {"PRODUCTION", true},  {"", true},
      {"test", true},
  };
  for (const auto& c : cases) {
    skiff::config().environment = c.environment;
    auto out = run_chain([](http::Context& ctx) -> awaitable<void> {
      ctx.response.set_content_type("application/json");  // replaced by the 500 answer
      throw errors::KeyError("Missing hash key: \"strategy\"");
      co_return;
    });
    SCOPED_TRACE("environment \"" + c.environment + "\"");
    ASSERT_FALSE(out.error) << message_of(out.error);
    EXPECT_EQ(out.answer.status, 500);
    EXPECT_EQ(out.answer.header("Content-Type"), "text/html") << out.answer.head;
    if (c.developer_page) {
      EXPECT_NE(
          out.answer.body.find(
              "<title>Error 500 at GET /boom - Missing hash key: &quot;strategy&quot;</title>"),
          std::string::npos)
          << out.answer.body.substr(0, 400);
    } else {
      EXPECT_EQ(out.answer.body, skiff::templates::ERROR_500_PAGE);
    }
  }
}

TEST_F(ExceptionHandlerTest, OrdinaryExceptionIsLoggedWithTypeAndTrace) {
  // The throw stands two lines below this one, so the offset has to be adjusted if a line is put
  // between them.
  const int throw_line = __LINE__ + 2;
  auto out = run_chain([](http::Context&) -> awaitable<void> {
    throw errors::KeyError("Missing hash key: \"strategy\"");
    co_return;
  });
  ASSERT_FALSE(out.error) << message_of(out.error);
  const std::string text = log();
  // rfind with a start of 0 can match at the beginning and nowhere else, which makes it a test for
  // a prefix.
  EXPECT_EQ(text.rfind("Exception: Missing hash key: \"strategy\" (KeyError)\n  from ", 0), 0u)
      << text;
  // The innermost frames lead back to the throw in this file.
  EXPECT_NE(
      text.find("  from tests/skiff/exception_handler_test.cpp:" + std::to_string(throw_line)),
      std::string::npos)
      << text;
  // Every trace line is "  from <line>", one short frame each, and the
  // description ends with a line feed.
  std::istringstream lines(text);
  std::string line;
  // Skips the line with the message, so that the loop sees trace lines from its first round on.
  std::getline(lines, line);
  int traced = 0;
  // Stops at an empty line or at the end of the log. The count matters because a log without a
  // trace would pass the checks inside the loop unnoticed.
  while (std::getline(lines, line) && !line.empty()) {
    EXPECT_EQ(line.rfind("  from ", 0), 0u) << line;
    EXPECT_LE(line.size(), 240u) << line;
    ++traced;
  }
  EXPECT_GT(traced, 0);
  EXPECT_LT(text.size(), 8192u) << text;
  EXPECT_EQ(text.find("boost::asio::any_io_executor"), std::string::npos)
      << "template arguments are elided:\n"
      << text;
}

TEST_F(ExceptionHandlerTest, LogNamesStandardTypesAndChainedCauses) {
  auto out = run_chain([](http::Context&) -> awaitable<void> {
    try {
      std::vector<int> none;
      (void)none.at(5);  // thrown inside the standard library
    } catch (...) {
      // Has to be called inside the catch block: it attaches the exception being handled there,
      // which the log then prints as the "Caused by" part.
      std::throw_with_nested(errors::RuntimeError("lookup failed"));
    }
    co_return;
  });
  ASSERT_FALSE(out.error) << message_of(out.error);
  EXPECT_EQ(out.answer.status, 500);
  const std::string text = log();
  EXPECT_EQ(text.rfind("Exception: lookup failed (RuntimeError)\n  from ", 0), 0u) << text;
  // This wording is libstdc++'s own message for vector::at, so the test is tied to that library.
  auto cause = text.find(
      "Caused by: vector::_M_range_check: __n (which is 5) >= this->size() "
      "(which is 0) (std::out_of_range)\n  from ");
  ASSERT_NE(cause, std::string::npos) << text;
  // Searching from cause onwards leaves out the trace of the outer exception, which could name
  // this file too.
  EXPECT_NE(text.find("tests/skiff/exception_handler_test.cpp:", cause), std::string::npos)
      << "the standard library's throw keeps the trace to its caller:\n"
      << text;
}

TEST_F(ExceptionHandlerTest, DeveloperPageShowsTheRequestAndTheTrace) {
  http::Headers headers;
  headers.add("Host", "example.test");
  // Message and path carry raw angle brackets to test escaping, and the path carries percent codes
  // as well.
  auto out = run_chain(throw_key_error("bad <input>\nsecond line"),
                       "/a%3Cb/<x>?q=1&q=2&name=%3Cv%3E", "POST", headers);
  ASSERT_FALSE(out.error) << message_of(out.error);
  const std::string& page = out.answer.body;
  struct Expect {
    const char* what;
    std::string text;
  };
  // The title takes the first line of the message and the path without its query. Percent codes in
  // the path are shown undecoded, so "/a%3Cb" stays as it is.
  const std::vector<Expect> expected = {
      {"title", "<title>Error 500 at POST /a%3Cb/&lt;x&gt; - bad &lt;input&gt;</title>"},
      {"h5", "<small>at POST /a%3Cb/&lt;x&gt;</small>"},
      {"uri", "example.test/a%3Cb/&lt;x&gt;"},
      {"raw message, second line", "second line"},
      {"params, last value wins", "<dt>q</dt>"},
      {"code explorer", "class=\"code-explorer\""},
      {"a frame of this file", "tests/skiff/exception_handler_test.cpp"},
      {"its source line, highlighted",
       "<span class=\"code\">    throw errors::KeyError(message);</span>"},
      {"headers at the moment of failure", "<dt>Content-Type</dt>"},
  };
  for (const auto& e : expected)
    EXPECT_NE(page.find(e.text), std::string::npos) << e.what << ": " << e.text;
  EXPECT_EQ(page.find("<x>"), std::string::npos) << "the raw path must not reach the page";
  EXPECT_EQ(page.find("bad <input>"), std::string::npos);
}

TEST_F(ExceptionHandlerTest, Registered500BlockAnswersInEveryEnvironmentAfterLogging) {
  std::vector<std::string> seen;
  skiff::config().add_error_handler(500, [&](http::Context& ctx, const std::exception& e) {
    // Records the status as the block sees it: 500 is already set when the block runs.
    seen.push_back(std::to_string(ctx.response.status_code()) + " " + e.what());
    return std::string("<h1>our own 500</h1>");
  });
  for (const char* environment : {"development", "production"}) {
    SCOPED_TRACE(environment);
    skiff::config().environment = environment;
    auto out = run_chain(throw_key_error("boom"));
    ASSERT_FALSE(out.error) << message_of(out.error);
    EXPECT_EQ(out.answer.status, 500);
    EXPECT_EQ(out.answer.body, "<h1>our own 500</h1>");
    EXPECT_EQ(out.answer.header("Content-Type"), "text/html") << out.answer.head;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"500 boom", "500 boom"}));
  std::string text = log();
  std::size_t logged = 0;
  // Counts the entries of both runs, as no reset() lies between them. A registered block therefore
  // does not replace logging.
  for (auto at = text.find("Exception: boom (KeyError)\n"); at != std::string::npos;
       at = text.find("Exception: boom (KeyError)\n", at + 1))
    ++logged;
  EXPECT_EQ(logged, 2u) << text;
}

// A response the chain already closed gets nothing more, whatever failed.
TEST_F(ExceptionHandlerTest, ClosedResponseGetsNothingMore) {
  struct Case {
    const char* name;
    Action::Body failure;
    std::string environment;
    bool block_500;
    bool logged;
  };
  // Lets the failure happen after a complete answer. The copy held in the closure keeps the
  // failure's captures alive while its coroutine runs.
  auto close_then = [](Action::Body failure) -> Action::Body {
    return [failure](http::Context& ctx) -> awaitable<void> {
      co_await ctx.response.write("done");
      co_await ctx.response.close();
      co_await failure(ctx);
    };
  };
  const std::vector<Case> cases = {
      {"route not found", throw_route_not_found(), "development", false, false},
      {"custom status", throw_custom(), "development", false, false},
      {"ordinary, development", throw_key_error(), "development", false, true},
      {"ordinary, production", throw_key_error(), "production", false, true},
      {"ordinary, 500 block", throw_key_error(), "development", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blocks and log text of the previous row would otherwise carry over. The environment has to
    // be set after this call, which puts it back to "development".
    reset();
    skiff::setup_404();
    // The custom exception leaves the status at 200, so this is the block it would select. Its
    // text must not follow "done".
    skiff::config().add_error_handler(
        200, [](http::Context&, const std::exception&) { return std::string("status block"); });
    if (c.block_500)
      skiff::config().add_error_handler(
          500, [](http::Context&, const std::exception&) { return std::string("500 block"); });
    skiff::config().environment = c.environment;
    auto out = run_chain(close_then(c.failure));
    EXPECT_FALSE(out.error) << message_of(out.error);
    EXPECT_EQ(out.answer.status, 200);
    EXPECT_EQ(out.answer.body, "done");
    // Logging does not depend on whether an answer can still be sent: the three ordinary failures
    // are logged, the two framework exceptions are not.
    EXPECT_EQ(log().find("Exception: ") == 0, c.logged) << log();
  }
}

// Once the headers went out the status can no longer change: the failure to set it
// (or an error block's own failure) leaves the handler for the server core.
TEST_F(ExceptionHandlerTest, ErrorsWhileAnsweringPropagate) {
  struct Case {
    const char* name;
    Action::Body failure;
    std::string environment;
    int block_status;  // 0: none
    bool block_throws;
    std::string error;
  };
  auto stream_then = [](Action::Body failure) -> Action::Body {
    return [failure](http::Context& ctx) -> awaitable<void> {
      // Ten bytes more than kOutputBufferSize, so the text cannot all stay in the buffer and the
      // headers go out with it.
      co_await ctx.response.write(std::string(http::Response::kOutputBufferSize + 10, 'x'));
      co_await failure(ctx);
    };
  };
  // In the first four rows setting the status throws, even where a working block is registered.
  // The 404 row needs its block, since without one the handler leaves the response alone and
  // nothing would fail. In the last two rows the response is still open and the block itself
  // throws.
  const std::vector<Case> cases = {
      {"route not found after streaming", stream_then(throw_route_not_found()), "development", 404,
       false, "Headers already sent"},
      {"ordinary after streaming, development", stream_then(throw_key_error()), "development", 0,
       false, "Headers already sent"},
      {"ordinary after streaming, production", stream_then(throw_key_error()), "production", 0,
       false, "Headers already sent"},
      {"ordinary after streaming, 500 block", stream_then(throw_key_error()), "production", 500,
       false, "Headers already sent"},
      {"500 block that fails", throw_key_error(), "development", 500, true, "block failed"},
      {"404 block that fails", throw_route_not_found(), "development", 404, true, "block failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    skiff::config().environment = c.environment;
    if (c.block_status) {
      // Captured by value, so the stored block does not refer to the table row.
      bool throws = c.block_throws;
      skiff::config().add_error_handler(
          c.block_status, [throws](http::Context&, const std::exception&) -> std::string {
            if (throws) throw errors::RuntimeError("block failed");
            return "block";
          });
    }
    auto out = run_chain(c.failure);
    // Stops the test here if nothing escaped, because message_of needs an exception to rethrow.
    ASSERT_TRUE(out.error);
    EXPECT_EQ(message_of(out.error), c.error);
  }
}

}  // namespace
