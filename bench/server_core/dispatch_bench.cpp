// Route lookups and the dispatch of one request through a two-handler chain, without sockets.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server_core/context.hpp"
#include "skiff/handler.hpp"
#include "skiff/route_handler.hpp"

namespace {

// Finishes at once without suspending, so the timings hold routing and chain overhead, not handler
// work.
boost::asio::awaitable<std::string> empty(http::Context&) { co_return std::string(); }

// About fifty routes of a realistic application.
const std::vector<std::pair<std::string, std::string>> kRoutes = [] {
  std::vector<std::pair<std::string, std::string>> r;
  for (std::string resource : {"users", "posts", "comments", "orders", "invoices", "products",
                               "teams", "projects", "tickets", "accounts"}) {
    r.push_back({"GET", "/api/v1/" + resource});
    r.push_back({"POST", "/api/v1/" + resource});
    r.push_back({"GET", "/api/v1/" + resource + "/:id"});
    r.push_back({"PUT", "/api/v1/" + resource + "/:id"});
    r.push_back({"DELETE", "/api/v1/" + resource + "/:id"});
  }
  // The loop gives 10 resources times 5 routes; with these two the table holds 52.
  r.push_back({"GET", "/assets/*path"});
  r.push_back({"POST", "/:strategy"});
  return r;
}();

skiff::RouteHandler& table() {
  // Built on the first call and never deleted. The lookup benchmarks share it and call table()
  // before their loops, which keeps construction out of the timing.
  static skiff::RouteHandler* routes = [] {
    auto* h = new skiff::RouteHandler();
    for (const auto& [method, path] : kRoutes) h->add_route(method, path, empty);
    return h;
  }();
  return *routes;
}

void BM_CachedLookup(benchmark::State& state) {
  auto& routes = table();
  // Looked up once before timing, so that the loop measures only repeats of a path already seen.
  routes.lookup_route("GET", "/api/v1/orders/1234");
  for (auto _ : state) benchmark::DoNotOptimize(routes.lookup_route("GET", "/api/v1/orders/1234"));
}
BENCHMARK(BM_CachedLookup);

void BM_UncachedTreeWalk(benchmark::State& state) {
  auto& routes = table();
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"GET", "/api/v1/orders/1234"}, {"PUT", "/api/v1/teams/7"},   {"POST", "/momentum"},
      {"GET", "/assets/css/site.css"}, {"GET", "/api/v1/tickets"}, {"DELETE", "/api/v1/users/99"}};
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [method, path] = paths[i++ % paths.size()];
    // Goes to the tree directly instead of through lookup_route; building the key is part of the
    // measured time.
    benchmark::DoNotOptimize(routes.route_tree().find(skiff::RouteHandler::radix_path(method, path)));
  }
}
BENCHMARK(BM_UncachedTreeWalk);

class NullSink : public http::detail::Sink {
 public:
  boost::asio::awaitable<void> write(std::span<const std::string_view>) override { co_return; }
  bool zero_copy_files() const override { return false; }
  boost::asio::awaitable<void> send_file(int, std::uint64_t, std::uint64_t) override { co_return; }
};

void BM_DispatchThroughTwoHandlers(benchmark::State& state) {
  auto& routes = skiff::RouteHandler::INSTANCE;
  // The library may call this function several times to settle the iteration count, while INSTANCE
  // persists; the static initialiser adds the route only once.
  static bool registered = (routes.add_route("POST", "/:strategy", empty), true);
  (void)registered;
  skiff::InitHandler init;
  init.set_next(&routes);
  boost::asio::io_context io;
  NullSink sink;
  for (auto _ : state) {
    http::Headers headers;
    headers.add("Host", "127.0.0.1");
    http::Context ctx(http::Request("POST", "/alpha?x=1", 11, std::move(headers)),
                      http::Response(&sink, 11, false));
    // The coroutine uses ctx by reference, so ctx must outlive it: io.run() returns after the
    // coroutine has finished, before ctx leaves scope.
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      co_await init.call(ctx);
      co_await ctx.response.close();
    }, boost::asio::detached);
    io.run();
    // run() leaves the context stopped once it is out of work; without restart() the next run()
    // would return at once and leave the new coroutine unexecuted.
    io.restart();
  }
}
BENCHMARK(BM_DispatchThroughTwoHandlers);

}  // namespace
