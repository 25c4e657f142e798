/*
 * Tests the service around its configuration: log texts, the order of the handler chain, starting
 * and stopping, and the headers a client receives over loopback. Configuration, handler lists and
 * error handlers are process-wide, so tests reset what they depend on before use. A chain test
 * configures, calls setup and compares the handler list as short names. The start tests use the
 * "test" environment, in which run returns after announcing its address. The last tests fetch
 * routes from a real server built on the assembled chain.
 */
#include "skiff/log_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "server_core/context.hpp"
#include "server_core/server.hpp"
#include "skiff.hpp"
#include "skiff/config.hpp"
#include "skiff/dsl.hpp"
#include "skiff/exception_handler.hpp"
#include "skiff/filter_handler.hpp"
#include "skiff/handler.hpp"
#include "skiff/route_handler.hpp"
#include "skiff/static_file_handler.hpp"
#include "skiff/websocket.hpp"
#include "support/http_client.hpp"
#include "support/server_thread.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The configuration and its lists are process-wide: every case starts from the
// state the program starts with.
void reset_configuration() {
  // The error handlers and the routes in RouteHandler::INSTANCE are not touched here. A test that
  // depends on either must clear or guard it itself.
  skiff::Config::HANDLERS.clear();
  skiff::Config::CUSTOM_HANDLERS.clear();
  skiff::Config::FILTER_HANDLERS.clear();
  skiff::Config::INSTANCE = skiff::Config();
}

TEST(ElapsedText, MillisecondsAndMicrosecondsWithHalfwayValuesToEven) {
  struct Case {
    nanoseconds elapsed;
    std::string expected;
  };
  // Two decimals are kept at most, and halves go to the even digit: 12.345 becomes 12.34 and
  // 12.355 becomes 12.36. The unit is chosen before rounding. At least one decimal is shown, so 1
  // ns, which is 0.001 of a microsecond, reads 0.0, while 7 ns rounds up to 0.01.
  const std::vector<Case> cases = {
      {nanoseconds(12'345'000), "12.34ms"},     {nanoseconds(12'355'000), "12.36ms"},
      {nanoseconds(400'000), "400.0\u00b5s"},   {nanoseconds(1'000'000), "1.0ms"},
      {nanoseconds(2'500'000'000), "2500.0ms"}, {nanoseconds(0), "0.0\u00b5s"},
      {nanoseconds(3'000'000), "3.0ms"},        {nanoseconds(850'500), "850.5\u00b5s"},
      {nanoseconds(999'999), "1000.0\u00b5s"},  // below 1 ms stays in µs even when it rounds up
      {nanoseconds(3'270'000), "3.27ms"},       {nanoseconds(1), "0.0\u00b5s"},
      {nanoseconds(7), "0.01\u00b5s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(skiff::elapsed_text(c.elapsed), c.expected) << c.elapsed.count() << " ns";
}

TEST(Log, WritesTheMessageWithANewlineThroughTheConfiguredLogger) {
  reset_configuration();
  // Logging needs a logger in the configuration, and a fresh one has none. The inner catch checks
  // the message and throws again; without that, EXPECT_THROW would see no exception and fail.
  EXPECT_THROW(
      {
        try {
          skiff::log("too early");
        } catch (const errors::Error& e) {
          EXPECT_STREQ(e.what(), "Nil assertion failed");
          throw;
        }
      },
      errors::Error);
  std::ostringstream out;
  skiff::config().set_logger(std::make_unique<skiff::LogHandler>(out));
  // An empty message still produces its newline, which is the first character of the expected
  // output.
  skiff::log("");
  skiff::log("[development] Skiff is ready");
  EXPECT_EQ(out.str(), "\n[development] Skiff is ready\n");
  // The logger writes to the local stream, so it is dropped from the configuration before that
  // stream goes out of scope.
  reset_configuration();
}

// --- Chain assembly ---

skiff::Handler custom_a, custom_b;
// These live for the whole program, so the plain pointers kept in the process-wide lists stay
// valid, and kind_of can recognise them by address.
skiff::FilterHandler filter_a, filter_b;

// Compares addresses before types, since custom_a and custom_b share a type and could not be told
// apart by a cast. The handlers that have no fixed address here are recognised by type. An
// unexpected handler gives "unknown", which then shows in the failed comparison.
std::string kind_of(http::Handler* h) {
  if (h == &skiff::InitHandler::INSTANCE) return "init";
  if (h == &skiff::WebSocketHandler::INSTANCE) return "websocket";
  if (h == &skiff::RouteHandler::INSTANCE) return "route";
  if (h == &custom_a) return "custom_a";
  if (h == &custom_b) return "custom_b";
  if (h == &filter_a) return "filter_a";
  if (h == &filter_b) return "filter_b";
  if (dynamic_cast<skiff::LogHandler*>(h)) return "log";
  if (dynamic_cast<skiff::NullLogHandler*>(h)) return "null_log";
  if (dynamic_cast<skiff::ExceptionHandler*>(h)) return "exception";
  if (dynamic_cast<skiff::StaticFileHandler*>(h)) return "static";
  return "unknown";
}

// Joining the names makes a failed comparison print both chains as readable lines.
std::string chain_text(const std::vector<std::string>& kinds) {
  std::string text;
  for (const auto& k : kinds) text += (text.empty() ? "" : " ") + k;
  return text;
}

std::string current_chain() {
  std::vector<std::string> kinds;
  for (auto* h : skiff::Config::HANDLERS) kinds.push_back(kind_of(h));
  return chain_text(kinds);
}

TEST(ChainAssembly, Variants) {
  struct Case {
    std::string name;
    // Runs on a fresh configuration before setup, when changes can still shape the chain.
    std::function<void(skiff::Config&)> configure;
    std::vector<std::string> chain;
    int insert_position;
  };
  // insert_position ends up as the index just behind the static and custom handlers, where filter
  // handlers go in: 4 by default, 5 with one custom handler ahead of it. Filters are all inserted
  // at that same index, so a later one pushes the earlier ones back and the order is reversed. A
  // plain true for static_serving adds no static handler, just as false does.
  const std::vector<Case> cases = {
      {"defaults",
       [](skiff::Config&) {},
       {"init", "log", "exception", "static", "websocket", "route"},
       4},
      {"request logging off",
       [](skiff::Config& c) { c.request_logging = false; },
       {"init", "null_log", "exception", "static", "websocket", "route"},
       4},
      {"rescue_all off",
       [](skiff::Config& c) { c.rescue_all = false; },
       {"init", "log", "static", "websocket", "route"},
       3},
      {"static_serving false",
       [](skiff::Config& c) { c.static_serving = false; },
       {"init", "log", "exception", "websocket", "route"},
       3},
      {"static_serving true",
       [](skiff::Config& c) { c.static_serving = true; },
       {"init", "log", "exception", "websocket", "route"},
       3},
      {"two custom handlers",
       [](skiff::Config& c) {
         c.add_handler(&custom_a);
         c.add_handler(&custom_b);
       },
       {"init", "log", "exception", "static", "custom_a", "custom_b", "websocket", "route"},
       6},
      {"custom handler at position 0",
       [](skiff::Config& c) { c.add_handler(&custom_a, 0); },
       {"custom_a", "init", "log", "exception", "static", "websocket", "route"},
       5},
      {"custom handler at position -1 appends to the list built so far",
       [](skiff::Config& c) { c.add_handler(&custom_a, -1); },
       {"init", "log", "exception", "static", "custom_a", "websocket", "route"},
       5},
      {"two filter handlers, reversed",
       [](skiff::Config& c) {
         c.add_filter_handler(&filter_a);
         c.add_filter_handler(&filter_b);
       },
       {"init", "log", "exception", "static", "filter_b", "filter_a", "websocket", "route"},
       4},
      {"custom and filter handlers",
       [](skiff::Config& c) {
         c.add_filter_handler(&filter_a);
         c.add_handler(&custom_a);
       },
       {"init", "log", "exception", "static", "custom_a", "filter_a", "websocket", "route"},
       5},
  };
  for (const auto& c : cases) {
    // Without this the handlers of the previous case would still be in the lists.
    reset_configuration();
    auto& config = skiff::config();
    c.configure(config);
    config.setup();
    EXPECT_EQ(current_chain(), chain_text(c.chain)) << c.name;
    EXPECT_EQ(config.insert_position, c.insert_position) << c.name;
    EXPECT_TRUE(config.defaults_installed && config.routing_installed) << c.name;

    // A second setup changes nothing.
    auto before = skiff::Config::HANDLERS;
    auto* logger = &config.logger();
    auto* exception_handler = config.exception_handler;
    config.setup();
    EXPECT_EQ(skiff::Config::HANDLERS, before) << c.name;
    EXPECT_EQ(config.insert_position, c.insert_position) << c.name;
    EXPECT_EQ(&config.logger(), logger) << c.name;
    EXPECT_EQ(config.exception_handler, exception_handler) << c.name;
  }
  reset_configuration();
}

TEST(ChainAssembly, StaticHandlerFollowsTheConfiguration) {
  reset_configuration();
  skiff::config().public_dir = "some/public";
  skiff::config().setup();
  // With default settings the static handler follows init, log and exception, hence index 3.
  auto* files = dynamic_cast<skiff::StaticFileHandler*>(skiff::Config::HANDLERS.at(3));
  ASSERT_NE(files, nullptr) << current_chain();
  // A relative directory is resolved against the current working directory.
  EXPECT_EQ(files->public_dir(), (std::filesystem::current_path() / "some/public").string());

  // The options and the hook are still read from the configuration after setup.
  std::get<skiff::StaticOptions>(skiff::config().static_serving).dir_listing = true;
  skiff::config().static_header_hook = [](http::Response&, const std::string&,
                                          const struct ::stat&) {};
  // Reads through the handler, not the configuration, so the late change must be visible from its
  // side.
  const auto* options = std::get_if<skiff::StaticOptions>(&files->static_serving());
  ASSERT_NE(options, nullptr);
  EXPECT_TRUE(options->dir_listing);
  EXPECT_TRUE(static_cast<bool>(files->static_header_hook()));
  reset_configuration();
}

TEST(ChainAssembly, CustomPositionOutsideTheListFails) {
  reset_configuration();
  // Position 10 is accepted here and is rejected only in setup, when the list has four entries.
  skiff::config().add_handler(&custom_a, 10);
  try {
    skiff::config().setup();
    // ADD_FAILURE lets the test go on to its final reset, whereas FAIL would return at once and
    // leave the chain to later tests.
    ADD_FAILURE() << "setup accepted position 10";
  } catch (const errors::Error& e) {
    EXPECT_STREQ(e.what(), "Index out of bounds");
  }
  // The chain is left as far as it was built.
  EXPECT_EQ(current_chain(), "init log exception static");
  reset_configuration();
}

// --- Start and stop ---

std::string error_text(const std::function<void()>& action) {
  // Returns a marker when nothing is thrown, so callers can compare one string in either case.
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Runs in the "test" environment on an assigned port; returns what was written.
std::string run_in_test_environment() {
  skiff::config().environment = "test";
  testing::internal::CaptureStdout();
  // Standard output is written by a thread of its own: let it finish first.
  const auto captured = [] {
    base::standard_output().flush(std::chrono::seconds(10));
    return testing::internal::GetCapturedStdout();
  };
  try {
    // Port 0 lets the system assign a free port, so the tests do not depend on a fixed one.
    skiff::run({"-b", "127.0.0.1", "-p", "0"});
  } catch (...) {
    captured();
    throw;
  }
  return captured();
}

TEST(StartAndStop, TestEnvironmentBindsAnnouncesAndReturns) {
  reset_configuration();
  // reset_configuration leaves this map alone, and an entry from another test would spoil the
  // count of 404 below.
  skiff::Config::ERROR_HANDLERS.clear();
  auto& config = skiff::config();
  std::string out = run_in_test_environment();
  // The whole output must match, so any further line fails. The pattern refuses port 0, which
  // means the announced port is the assigned one.
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\[test\] Skiff is ready to lead at http://127\.0\.0\.1:[1-9][0-9]*\n)")))
      << out;
  // run has returned, yet the service counts as running until stop is called, even though its
  // server is not listening.
  EXPECT_TRUE(config.running);
  ASSERT_NE(config.server, nullptr);
  EXPECT_FALSE(config.server->listening());
  EXPECT_EQ(skiff::Config::ERROR_HANDLERS.count(404), 0u) << "no 404 block in the test environment";

  skiff::stop();
  EXPECT_FALSE(config.running);
  EXPECT_TRUE(config.server->closed());
  EXPECT_EQ(error_text([] { skiff::stop(); }), "Skiff is already stopped.");
  // The message uses the configured application name, so the same error now begins with "Boat".
  config.application_name = "Boat";
  EXPECT_EQ(error_text([] { skiff::stop(); }), "Boat is already stopped.");

  // Sets the state by hand to reach the second error of stop, for a running service without a
  // server.
  config.running = true;
  config.server = nullptr;
  EXPECT_EQ(error_text([] { skiff::stop(); }),
            "Skiff.config.server is not set. Please use Skiff.run to set the server.");
  reset_configuration();
}

TEST(StartAndStop, AStoppedServerIsNotStartedAgain) {
  reset_configuration();
  run_in_test_environment();
  skiff::stop();
  EXPECT_TRUE(skiff::config().server->addresses().empty()) << "a closed server keeps no sockets";
  // The closed server refuses a new socket, so nothing is announced.
  std::string out;
  // The configuration is not reset between the two runs, so the second run meets the server that
  // stop has closed.
  EXPECT_EQ(error_text([&] { out = run_in_test_environment(); }),
            "Can't add socket to closed server");
  EXPECT_EQ(out, "");
  reset_configuration();
}

TEST(StartAndStop, Default404BlockKeepsTheApplicationsOwn) {
  skiff::Config::ERROR_HANDLERS.clear();
  skiff::setup_404();
  ASSERT_EQ(skiff::Config::ERROR_HANDLERS.count(404), 1u);
  // Replaces the default block, so the second setup_404 finds an entry for 404 and must keep it.
  skiff::error(404, [](http::Context&, const std::exception&) { return std::string("mine"); });
  skiff::setup_404();
  // A response without an output target is enough here, as the block is called directly and
  // nothing is sent.
  http::Context ctx(http::Request("GET", "/", 11, {}), http::Response(nullptr, 11, false));
  EXPECT_EQ(skiff::Config::ERROR_HANDLERS.at(404)(ctx, std::runtime_error("x")), "mine");
  skiff::Config::ERROR_HANDLERS.clear();
}

// --- Response completion and default headers, over loopback ---

// The assembled chain (request logging off) as a server on 127.0.0.1:0.
class RunningChain {
 public:
  // Takes the process-wide handler list, so setup must have filled it before an object of this
  // class is made.
  RunningChain() : thread_(skiff::Config::HANDLERS) {}
  test_support::Reply get(const std::string& path) {
    return test_support::fetch(thread_.port(), "GET", path);
  }

 private:
  test_support::ServerThread thread_;
};

// The routes survive reset_configuration, and registering one twice raises an error. The static
// flag therefore lets them be added once per process.
void register_completion_routes() {
  static bool done = false;
  if (done) return;
  done = true;
  using boost::asio::awaitable;
  // The text has five characters but six bytes, so a length counted in characters would be wrong.
  skiff::get("/short", [](http::Context&) -> awaitable<std::string> { co_return "h\xc3\xa9llo"; });
  skiff::get("/nothing", [](http::Context&) -> awaitable<void> { co_return; });
  skiff::get("/json", [](http::Context& ctx) -> awaitable<std::string> {
    ctx.response.set_content_type("application/json");
    co_return "{}";
  });
  skiff::get("/wrong-length", [](http::Context& ctx) -> awaitable<std::string> {
    // A false length set by the block, which has to be replaced by the real one, 4.
    ctx.response.set_header("Content-Length", "999");
    co_return "four";
  });
  // 20000 bytes are more than the output buffer holds, which forces the headers out before the
  // length is known.
  skiff::get("/large",
             [](http::Context&) -> awaitable<std::string> { co_return std::string(20000, 'x'); });
}

// Moves on by one character after a match, so overlapping matches count. This matters because the
// pieces searched for begin and end with a line break: two equal headers in a row share the one
// between them, and skipping the whole match would miss the second.
int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(ResponseCompletion, ExactContentLengthAndDefaultHeaders) {
  struct Case {
    std::string path;
    bool powered_by;
    std::string content_length;  // "" when none may be sent
    std::string content_type;
    std::string body;  // checked when content_length is set
  };
  const std::vector<Case> cases = {
      {"/short", true, "6", "text/html", "h\xc3\xa9llo"},
      {"/nothing", true, "0", "text/html", ""},
      {"/json", true, "2", "application/json", "{}"},
      {"/wrong-length", true, "4", "text/html", "four"},
      {"/short", false, "6", "text/html", "h\xc3\xa9llo"},
      {"/large", true, "", "text/html", ""},
  };
  register_completion_routes();
  for (const auto& c : cases) {
    // Each case builds its own chain. The settings must be in place before setup, and setup before
    // the server starts.
    reset_configuration();
    skiff::config().request_logging = false;
    skiff::config().static_serving = false;
    skiff::config().powered_by = c.powered_by;
    skiff::config().setup();
    test_support::Reply reply;
    {
      // The inner scope ends the server before the reply is examined and before the next case
      // clears the handler list.
      RunningChain server;
      reply = server.get(c.path);
    }
    std::string label = c.path + (c.powered_by ? "" : " (powered_by off)") + "\n" + reply.head;
    const std::string& head = reply.head;
    ASSERT_EQ(reply.status, 200) << label;
    // Counting exact occurrences catches a header sent twice as well as one left out.
    EXPECT_EQ(count_of(head, "\r\nX-Powered-By: Skiff\r\n"), c.powered_by ? 1 : 0) << label;
    EXPECT_EQ(count_of(head, "\r\nContent-Type: " + c.content_type + "\r\n"), 1) << label;
    if (!c.content_length.empty()) {
      EXPECT_EQ(count_of(head, "\r\nContent-Length: "), 1) << label;
      // Together with the count above, this shows that the one length sent is the right one, so
      // the 999 set by the block is gone.
      EXPECT_NE(head.find("\r\nContent-Length: " + c.content_length + "\r\n"), std::string::npos)
          << label;
      EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << label;
      EXPECT_EQ(reply.body, c.body) << label;
    } else {
      // The body outgrew the output buffer: headers went out first, chunked.
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << label;
      EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << label;
    }
  }
  reset_configuration();
}

}  // namespace
