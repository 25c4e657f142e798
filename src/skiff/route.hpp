// One route: its method, its path pattern and its block.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

namespace http {
class Context;
}

namespace skiff {

struct Route {
  // The block, wrapped to return its text ("" when it yields none).
  using Block = std::function<boost::asio::awaitable<std::string>(http::Context&)>;
  Block handler;
  std::string method;
  std::string path;
};

}  // namespace skiff
