// What a strategy's settings file asks of its process, shared by the runs the
// endpoint answers and the detached ones that go on alone.
//
//   base::UniqueFd input;
//   ChildOptions options = child_options(own, &input, control.niceness);   // own: may be null
//   ... start the child; if (input) co_spawn(ex, feed_input(std::move(input), body), detached);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "app/process.hpp"
#include "app/strategy_settings.hpp"
#include "base/unique_fd.hpp"

namespace app {

// The child's options from `own` (none: the defaults) at nice value
// `niceness` (none: the server's); with `body: stdin` the write end of its
// standard input is put in `input`.
ChildOptions child_options(const StrategySettings* own, base::UniqueFd* input,
                           std::optional<int> niceness);

inline bool body_on_stdin(const StrategySettings* own) {
  return own && own->body == StrategySettings::Body::kStdin;
}

// Writes `body` to a child's standard input without holding the loop, then
// closes it. A child that ends without reading it is no error.
boost::asio::awaitable<void> feed_input(base::UniqueFd fd, std::string body);

}  // namespace app
