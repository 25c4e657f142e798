// The service's one route: runs the strategy named by the path with the body
// and query parameters as two compact JSON texts, echoes its output lines and
// answers once it has ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace http {
class Context;
}

namespace app {

class StrategyEndpoint {
 public:
  explicit StrategyEndpoint(std::string strategies_dir) : dir_(std::move(strategies_dir)) {}
  boost::asio::awaitable<void> operator()(http::Context& ctx) const;

 private:
  std::string dir_;
};

// Writes text and a line feed unless it already ends with one, at once: for
// the lines written before the server serves.
void print_line(std::string_view text);

}  // namespace app
