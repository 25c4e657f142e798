/*
 * Maps a method and path to a registered block and runs it for a request. Both are folded into one
 * string key, so a single tree serves every method, and successful lookups are kept in a map in
 * front of it. A request without a route, or one ending in a status that has a custom error
 * handler, leaves by exception rather than by writing text.
 */
#include "skiff/route_handler.hpp"

#include "base/ascii.hpp"
#include "server_core/context.hpp"
#include "skiff/config.hpp"
#include "skiff/ext/context.hpp"
#include "skiff/helpers/exceptions.hpp"

namespace skiff {

RouteHandler RouteHandler::INSTANCE;

// "GET" with "/runs" gives "/get/runs"; the path must bring its own leading slash, as none is
// inserted.
std::string RouteHandler::radix_path(std::string_view method, std::string_view path) {
  std::string key;
  key.reserve(method.size() + path.size() + 1);
  key += '/';
  for (char c : method) key += base::to_lower(c);
  key += path;
  return key;
}

void RouteHandler::add_to_radix_tree(const std::string& method, const std::string& path,
                                     Route route) {
  route_tree_.add(radix_path(method, path), std::move(route));
}

void RouteHandler::add_route(const std::string& method, const std::string& path,
                             Route::Block block) {
  add_to_radix_tree(method, path, Route{std::move(block), method, path});
  if (method == "GET") {
    // HEAD gets its own empty block, so the GET block does not run for it.
    auto empty = [](http::Context&) -> boost::asio::awaitable<std::string> { co_return ""; };
    add_to_radix_tree("HEAD", path, Route{empty, "HEAD", path});
  }
}

RouteHandler::Lookup RouteHandler::lookup_route(std::string_view method, std::string_view path) {
  std::string key = radix_path(method, path);
  if (auto hit = lookup_cache_.find(key); hit != lookup_cache_.end()) return hit->second;
  auto result = std::make_shared<const radix::Result<Route>>(route_tree_.find(key));
  // Misses are not stored, so requests for unknown paths cannot push out good entries.
  if (result->found()) {
    // Bounded by emptying it whole, not by tracking use.
    if (lookup_cache_.size() >= kCacheLimit) lookup_cache_.clear();
    lookup_cache_.emplace(std::move(key), result);
  }
  return result;
}

boost::asio::awaitable<void> RouteHandler::call(http::Context& ctx) {
  if (!route_found(ctx)) throw exceptions::RouteNotFound(ctx);
  // A response closed earlier in the chain is already answered, so the block is skipped.
  if (ctx.response.closed()) co_return;
  // Hold the lookup: the cache may be emptied while the block waits.
  auto lookup = route_lookup(ctx);
  std::string content = co_await lookup->payload().handler(ctx);
  const auto& handlers = Config::ERROR_HANDLERS;
  // Checked before writing: if the block sets 404 and a 404 handler exists, the block's text is
  // dropped.
  if (!handlers.empty() && handlers.count(ctx.response.status_code()))
    throw exceptions::CustomException(ctx);
  if (!content.empty()) co_await ctx.response.write(content);
}

}  // namespace skiff
