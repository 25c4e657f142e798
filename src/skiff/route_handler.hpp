// The last handler of the chain: finds the route of a request (a bounded cache
// in front of the radix tree) and runs its block.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "radix/tree.hpp"
#include "server_core/handler.hpp"
#include "skiff/route.hpp"

namespace skiff {

class RouteHandler : public http::Handler {
 public:
  static RouteHandler INSTANCE;
  static constexpr std::size_t kCacheLimit = 1024;
  using Lookup = std::shared_ptr<const radix::Result<Route>>;

  boost::asio::awaitable<void> call(http::Context& ctx) override;

  // Registers a block; a GET route also answers HEAD with an empty body.
  void add_route(const std::string& method, const std::string& path, Route::Block block);
  void add_to_radix_tree(const std::string& method, const std::string& path, Route route);
  // "/" + lower-case method + path: the key of both registration and lookup.
  static std::string radix_path(std::string_view method, std::string_view path);
  // The cached result for the method and path, or a fresh walk (cached when found).
  Lookup lookup_route(std::string_view method, std::string_view path);

  const radix::Tree<Route>& route_tree() const { return route_tree_; }
  std::size_t cache_size() const { return lookup_cache_.size(); }

 private:
  radix::Tree<Route> route_tree_;
  std::unordered_map<std::string, Lookup> lookup_cache_;
};

}  // namespace skiff
