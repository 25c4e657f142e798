/*
 * Runs registered blocks before and after the rest of the chain, for requests whose route was
 * found. Registration and lookup meet in one string key made of type, verb and path: the tree
 * matches it against request paths, while the map finds an exact key again when another block is
 * added to it. The blocks for ALL enclose those of the request's own method, so they run first on
 * the way in and last on the way out.
 */
#include "skiff/filter_handler.hpp"

#include "server_core/context.hpp"
#include "skiff/config.hpp"
#include "skiff/ext/context.hpp"
#include "skiff/helpers/exceptions.hpp"

namespace skiff {

FilterHandler& FilterHandler::instance() {
  static FilterHandler* handler = [] {
    auto* h = new FilterHandler();  // lives as long as the process, like the chain
    config().add_filter_handler(h);
    return h;
  }();
  return *handler;
}

std::string FilterHandler::radix_path(const std::string& verb, const std::string& path,
                                      const std::string& type) {
  // A path brings its own slash, so ("ALL", "/users/:id", "before") gives
  // "/before/ALL//users/:id". The double slash does no harm because add and lookup both build
  // their keys here.
  return "/" + type + "/" + verb + "/" + path;
}

void FilterHandler::add(const std::string& verb, const std::string& path, const std::string& type,
                        FilterBlock::Block block) {
  std::string key = radix_path(verb, path, type);
  if (auto known = lists_.find(key); known != lists_.end()) {
    // The tree holds the same shared list, so a block appended through the map is found by later
    // lookups.
    known->second->emplace_back(std::move(block));
    return;
  }
  auto list = std::make_shared<std::vector<FilterBlock>>();
  list->emplace_back(std::move(block));
  // The tree must get its copies of the key and the pointer before the next line moves both away.
  filter_tree_.add(key, list);
  lists_.emplace(std::move(key), std::move(list));
}

radix::Result<FilterHandler::FilterList> FilterHandler::lookup_filters_for_path_type(
    const std::string& verb, const std::string& path, const std::string& type) const {
  return filter_tree_.find(radix_path(verb, path, type));
}

boost::asio::awaitable<void> FilterHandler::call_block_for_path_type(const std::string& verb,
                                                                     const std::string& path,
                                                                     const std::string& type,
                                                                     http::Context& ctx) {
  auto result = lookup_filters_for_path_type(verb, path, type);
  if (!result.found()) co_return;
  auto list = result.payload();  // keep the list alive across the awaits
  for (const auto& filter : *list) co_await filter.call(ctx);
}

boost::asio::awaitable<void> FilterHandler::call(http::Context& ctx) {
  if (!route_found(ctx)) {
    co_await call_next(ctx);
    co_return;
  }
  const std::string path = ctx.request.path();
  const std::string method = ctx.request.method();
  co_await call_block_for_path_type("ALL", path, "before", ctx);
  co_await call_block_for_path_type(method, path, "before", ctx);
  // A status with a registered error block, as a before filter may set it, ends the request here:
  // the throw skips the next handler and both after steps.
  if (Config::ERROR_HANDLERS.count(ctx.response.status_code()))
    throw exceptions::CustomException(ctx);
  co_await call_next(ctx);
  co_await call_block_for_path_type(method, path, "after", ctx);
  co_await call_block_for_path_type("ALL", path, "after", ctx);
}

}  // namespace skiff
