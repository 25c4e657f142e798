// The service's one route: runs the strategy named by the path with the body
// and query parameters as two compact JSON texts, echoes its output lines and
// answers once it has ended — under the service's run control: access,
// limits and queue, time limit, metrics.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace http {
class Context;
}

namespace app {

class RunControl;

class StrategyEndpoint {
 public:
  StrategyEndpoint(std::string strategies_dir, RunControl& control)
      : dir_(std::move(strategies_dir)), control_(&control) {}
  boost::asio::awaitable<void> operator()(http::Context& ctx) const;

 private:
  std::string dir_;
  RunControl* control_;
};

// Writes text and a line feed unless it already ends with one, at once: for
// the lines written before the server serves.
void print_line(std::string_view text);

}  // namespace app
