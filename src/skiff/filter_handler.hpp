// Filters: blocks run before and after the route of a request, chosen by method
// and path. Registering a second filter under one key appends to its list.
//
//   skiff::before_all("/users/:id", [](http::Context& ctx) -> boost::asio::awaitable<void> { ...
//   });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "radix/tree.hpp"
#include "server_core/handler.hpp"

namespace skiff {

class FilterHandler : public http::Handler {
 public:
  class FilterBlock {
   public:
    using Block = std::function<boost::asio::awaitable<void>(http::Context&)>;
    explicit FilterBlock(Block block) : block_(std::move(block)) {}
    boost::asio::awaitable<void> call(http::Context& ctx) const { co_await block_(ctx); }

   private:
    Block block_;
  };
  // Shared so that appending to a key's list needs no second add of the key.
  using FilterList = std::shared_ptr<std::vector<FilterBlock>>;

  // The one filter handler, created (and listed in the configuration) on first use.
  static FilterHandler& instance();

  boost::asio::awaitable<void> call(http::Context& ctx) override;
  // type is "before" or "after"; verb a method as written, or "ALL".
  void add(const std::string& verb, const std::string& path, const std::string& type,
           FilterBlock::Block block);
  boost::asio::awaitable<void> call_block_for_path_type(const std::string& verb,
                                                        const std::string& path,
                                                        const std::string& type,
                                                        http::Context& ctx);
  radix::Result<FilterList> lookup_filters_for_path_type(const std::string& verb,
                                                         const std::string& path,
                                                         const std::string& type) const;
  static std::string radix_path(const std::string& verb, const std::string& path,
                                const std::string& type);

 private:
  radix::Tree<FilterList> filter_tree_;
  std::unordered_map<std::string, FilterList> lists_;  // each key's one list
};

}  // namespace skiff
