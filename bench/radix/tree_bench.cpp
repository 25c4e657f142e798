// Lookup cost of the route tree on a realistic table of about fifty routes,
// without the route cache in front of it.
#include "radix/tree.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// The benchmarks time find on a tree filled with 51 fixed routes, and the building of that tree. A
// key starts with the lower-case request method as its first segment, so one tree holds the routes
// of all methods, and the request paths have the same form. The find benchmarks build their tree
// before the timed loop, which leaves only lookups inside it; BM_Build times the construction
// itself.
const std::vector<std::string>& route_keys() {
  static const std::vector<std::string> keys = {
      "/get/",
      "/get/health",
      "/get/version",
      "/get/users",
      "/get/users/new",
      "/get/users/search",
      "/get/users/:id",
      "/get/users/:id/edit",
      "/get/users/:id/posts",
      "/get/users/:id/posts/new",
      "/get/users/:id/posts/:post_id",
      "/get/users/:id/posts/:post_id/comments",
      "/get/users/:id/posts/:post_id/comments/:comment_id",
      "/get/users/:id/followers",
      "/get/users/:id/following",
      "/get/users/:id/avatar",
      "/get/posts",
      "/get/posts/recent",
      "/get/posts/popular",
      "/get/posts/:post_id",
      "/get/posts/:post_id/likes",
      "/get/tags",
      "/get/tags/:tag",
      "/get/tags/:tag/posts",
      "/get/search",
      "/get/assets/*path",
      "/get/docs/*page",
      "/get/admin",
      "/get/admin/users",
      "/get/admin/users/:id",
      "/get/admin/settings",
      "/get/admin/logs/:date",
      "/get/api/v1/items",
      "/get/api/v1/items/:item_id",
      "/get/api/v1/orders",
      "/get/api/v1/orders/:order_id",
      "/get/api/v1/orders/:order_id/lines/:line",
      "/head/users/:id",
      "/post/:strategy",
      "/post/users",
      "/post/users/:id/posts",
      "/post/posts/:post_id/likes",
      "/post/api/v1/orders",
      "/put/users/:id",
      "/put/posts/:post_id",
      "/put/api/v1/items/:item_id",
      "/patch/users/:id",
      "/delete/users/:id",
      "/delete/posts/:post_id",
      "/delete/api/v1/items/:item_id",
      "/options/*path",
  };
  return keys;
}

// Paths as requests would send them: static, one to three parameters,
// catch-alls, trailing slashes, backtracking and misses.
const std::vector<std::string>& request_paths() {
  // The last two are the misses: "/get/users/42/unknown" shares its start with the :id routes but
  // ends in a segment none of them has, while "/patch/nothing/here" departs right after the
  // method. "/post/alpha" has no static route and falls to "/post/:strategy".
  static const std::vector<std::string> paths = {
      "/get/health",
      "/get/users",
      "/get/users/42",
      "/get/users/42/posts",
      "/get/users/42/posts/7",
      "/get/users/42/posts/7/comments/99",
      "/get/users/new",
      "/get/users/42/",
      "/get/posts/popular",
      "/get/posts/123/likes",
      "/get/tags/cpp/posts",
      "/get/assets/css/site/main.css",
      "/get/docs/guide/routing",
      "/get/admin/logs/2024-01-01",
      "/get/api/v1/orders/55/lines/3",
      "/post/alpha",
      "/post/users/42/posts",
      "/put/api/v1/items/9",
      "/delete/users/42",
      "/options/anything/at/all",
      "/get/users/42/unknown",
      "/patch/nothing/here",
  };
  return paths;
}

radix::Tree<std::string> build_tree() {
  radix::Tree<std::string> tree;
  // Each route's payload is its own key, so a find result can be traced back to the route that
  // matched.
  for (const std::string& key : route_keys()) tree.add(key, key);
  return tree;
}

// Cycles through the request paths; reports the mean time of one find.
void BM_FindMixed(benchmark::State& state) {
  const auto tree = build_tree();
  const auto& paths = request_paths();
  std::size_t i = 0;
  for (auto _ : state) {
    auto result = tree.find(paths[i]);
    benchmark::DoNotOptimize(result);
    // Wraps after the 22nd path. The mean weighs the paths evenly only up to an unfinished last
    // cycle: 100 iterations make 4 full cycles and 12 more lookups, so the first 12 paths run five
    // times and the others four.
    if (++i == paths.size()) i = 0;
  }
}
BENCHMARK(BM_FindMixed);

// Times a single path, so a change in BM_FindMixed can be traced to one kind of route. The text
// becomes a std::string before the loop, which keeps that conversion out of the timing.
void BM_FindOne(benchmark::State& state, const char* path) {
  const auto tree = build_tree();
  const std::string p = path;
  for (auto _ : state) {
    auto result = tree.find(p);
    benchmark::DoNotOptimize(result);
  }
}
// The second macro argument is only turned into text for the name, here "BM_FindOne/static", so a
// keyword works there.
BENCHMARK_CAPTURE(BM_FindOne, static, "/get/posts/popular");
BENCHMARK_CAPTURE(BM_FindOne, strategy, "/post/alpha");
// Fits "/get/users/:id/posts/:post_id/comments/:comment_id" with 42, 7 and 99 as its parameters.
BENCHMARK_CAPTURE(BM_FindOne, three_params, "/get/users/42/posts/7/comments/99");
// Here "*path" has to take in several segments, "css/site/main.css".
BENCHMARK_CAPTURE(BM_FindOne, catch_all, "/get/assets/css/site/main.css");
BENCHMARK_CAPTURE(BM_FindOne, miss, "/get/users/42/unknown");

// An iteration adds all 51 routes to an empty tree and destroys it at the end of the body, so the
// time covers both.
void BM_Build(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = build_tree();
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_Build);

}  // namespace
