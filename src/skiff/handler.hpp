// The plain base of handlers an application adds to the chain: passes on.
#pragma once

#include <string>

#include "radix/tree.hpp"
#include "server_core/handler.hpp"

namespace skiff {

class Handler : public http::Handler {
 public:
  static radix::Tree<std::string> only_routes_tree;
  static radix::Tree<std::string> exclude_routes_tree;

  boost::asio::awaitable<void> call(http::Context& ctx) override;
};

// First in the chain: X-Powered-By and the default Content-Type.
class InitHandler : public http::Handler {
 public:
  static InitHandler INSTANCE;
  boost::asio::awaitable<void> call(http::Context& ctx) override;
};

}  // namespace skiff
