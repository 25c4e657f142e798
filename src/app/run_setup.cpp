/*
 * Turns a strategy's settings into the options its child process starts with, and writes the run's
 * body to that child. The two halves meet in the caller's descriptor: child_options registers it
 * in the options when the body goes to standard input, and feed_input later takes it over. Since
 * feed_input logs its failures instead of passing them on, it can be spawned detached.
 */
#include "app/run_setup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "skiff/log_handler.hpp"

namespace app {

ChildOptions child_options(const StrategySettings* own, base::UniqueFd* input,
                           std::optional<int> niceness) {
  ChildOptions options;
  options.niceness = niceness;
  if (!own) return options;
  // The options keep just the address, so `input` must stay alive until the child has been
  // started.
  if (body_on_stdin(own)) options.input_pipe = input;
  for (const auto& [name, value] : own->env) options.environment.push_back({name, value});
  if (own->working_dir) options.working_directory = *own->working_dir;
  options.limits = {.address_space = own->limits.memory,
                    .cpu_seconds = own->limits.cpu_seconds,
                    .open_files = own->limits.open_files,
                    .file_size = own->limits.file_size};
  return options;
}

boost::asio::awaitable<void> feed_input(base::UniqueFd fd, std::string body) {
  try {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::posix::stream_descriptor input(executor, fd.release());
    auto [ec, written] = co_await boost::asio::async_write(
        input, boost::asio::buffer(body), boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)written;
    if (ec && ec != boost::asio::error::broken_pipe && ec != boost::asio::error::operation_aborted)
      co_await skiff::log_async("Writing a strategy's standard input failed: " + ec.message());
  } catch (const std::exception& e) {
    // A catch block cannot co_await, hence the plain log call here.
    skiff::log(std::string("Writing a strategy's standard input failed: ") + e.what());
  }
}

}  // namespace app
