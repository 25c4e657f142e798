// A small application on the framework for end-to-end tests of what the
// strategy service never registers itself: a websocket route, filters, an
// error block for a status set by a route, and bodies of several sizes.
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server_core/context.hpp"
#include "server_core/websocket.hpp"
#include "skiff.hpp"
#include "skiff/dsl.hpp"
#include "skiff/ext/context.hpp"
#include "skiff/helpers/exceptions.hpp"
#include "skiff/param_parser.hpp"

namespace {

using boost::asio::awaitable;

// Filters and the route append their name to this header, so a client sees the order.
void note(http::Context& ctx, const std::string& step) {
  auto order = ctx.response.header("X-Order");
  ctx.response.set_header("X-Order", order ? *order + "," + step : step);
}

// One throw site per N: errors of different traces, for the error-cost guards.
template <int N>
[[noreturn, gnu::noinline]] void fail_at() {
  throw std::runtime_error("failure site " + std::to_string(N));
}

template <int... N>
[[noreturn]] void fail_by_number(int n, std::integer_sequence<int, N...>) {
  ((n == N ? fail_at<N>() : void()), ...);
  fail_at<0>();
}

void register_routes() {
  skiff::ws("/echo", [](http::WebSocket& ws, http::Context&) -> awaitable<void> {
    while (auto message = co_await ws.receive()) {
      if (ws.last_was_binary())
        co_await ws.send_binary(*message);
      else
        co_await ws.send(*message);
    }
  });

  skiff::before_all("/filtered", [](http::Context& ctx) -> awaitable<void> {
    note(ctx, "all-before");
    co_return;
  });
  skiff::before_get("/filtered", [](http::Context& ctx) -> awaitable<void> {
    note(ctx, "get-before");
    co_return;
  });
  skiff::after_get("/filtered", [](http::Context& ctx) -> awaitable<void> {
    note(ctx, "get-after");
    co_return;
  });
  skiff::after_all("/filtered", [](http::Context& ctx) -> awaitable<void> {
    note(ctx, "all-after");
    co_return;
  });
  // A second filter under one key runs after the first.
  skiff::after_all("/filtered", [](http::Context& ctx) -> awaitable<void> {
    note(ctx, "all-after-2");
    co_return;
  });
  skiff::get("/filtered", [](http::Context& ctx) -> awaitable<std::string> {
    note(ctx, "route");
    co_return "order so far: " + ctx.response.header("X-Order").value_or("");
  });
  // A filter on a path pattern with a parameter.
  skiff::before_get("/users/:id", [](http::Context& ctx) -> awaitable<void> {
    note(ctx, "user-filter");
    co_return;
  });
  skiff::get("/users/:id", [](http::Context&) -> awaitable<std::string> { co_return "user"; });
  // Filters for a path without a route: they must never run.
  skiff::before_all("/nowhere", [](http::Context& ctx) -> awaitable<void> {
    note(ctx, "nowhere-before");
    co_return;
  });
  skiff::after_all("/nowhere", [](http::Context& ctx) -> awaitable<void> {
    note(ctx, "nowhere-after");
    co_return;
  });

  // A before filter that sets a status with an error block stops the request.
  skiff::before_get("/guarded", [](http::Context& ctx) -> awaitable<void> {
    note(ctx, "guard");
    ctx.response.set_status_code(403);
    co_return;
  });
  skiff::after_get("/guarded", [](http::Context& ctx) -> awaitable<void> {
    note(ctx, "guarded-after");
    co_return;
  });
  skiff::get("/guarded",
             [](http::Context&) -> awaitable<std::string> { co_return "the guarded route ran"; });

  skiff::get("/forbidden", [](http::Context& ctx) -> awaitable<std::string> {
    ctx.response.set_status_code(403);
    co_return "secret text that must not be sent";
  });
  skiff::error(403, [](http::Context& ctx, const std::exception&) {
    return "Forbidden by the test app: " + ctx.request.path();
  });

  skiff::get("/big", [](http::Context& ctx) -> awaitable<std::string> {
    int size = 20000;
    if (auto q = ctx.request.query(); q && q->rfind("size=", 0) == 0)
      size = std::stoi(q->substr(5));
    std::string body;
    body.reserve(static_cast<std::size_t>(size));
    for (int i = 0; static_cast<int>(body.size()) < size; ++i) body += std::to_string(i % 10);
    co_return body;
  });
  skiff::get("/small", [](http::Context&) -> awaitable<std::string> { co_return "héllo"; });
  skiff::get("/empty", [](http::Context&) -> awaitable<void> { co_return; });
  skiff::get("/json", [](http::Context& ctx) -> awaitable<std::string> {
    ctx.response.set_content_type("application/json");
    co_return "{\"ok\":true}";
  });
  skiff::get("/wrong-length", [](http::Context& ctx) -> awaitable<std::string> {
    ctx.response.set_header("Content-Length", "999");
    co_return "four";
  });
  skiff::get("/boom", [](http::Context&) -> awaitable<std::string> {
    throw std::runtime_error("the test app failed on purpose");
  });
  // /boom/1 ... /boom/20: twenty different traces.
  skiff::get("/boom/:n", [](http::Context& ctx) -> awaitable<std::string> {
    fail_by_number(std::atoi(skiff::params(ctx).url_param("n").c_str()),
                   std::make_integer_sequence<int, 21>());
    co_return "";
  });
}

}  // namespace

int main(int argc, char** argv) {
  try {
    register_routes();
    skiff::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    skiff::exceptions::report_unhandled(e);
    return 1;
  }
  return 0;
}
