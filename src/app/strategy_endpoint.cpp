#include "app/strategy_endpoint.hpp"

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/detail/printable.hpp"
#include "app/process.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"
#include "skiff/ext/context.hpp"
#include "skiff/form_decoder.hpp"
#include "skiff/json.hpp"
#include "skiff/param_parser.hpp"

namespace app {

namespace {

std::string with_line_feed(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

// Echoes one line of a run. While the server's output cannot take it, the run
// waits here and stops reading its child, which then waits on its own writes.
boost::asio::awaitable<void> echo_line(std::string_view text) {
  std::string line = with_line_feed(text);
  co_await base::standard_output().write(std::move(line), base::Output::Kind::bulk);
}

}  // namespace

void print_line(std::string_view text) { base::standard_output().write_now(with_line_feed(text)); }

namespace {

// A strategy is one file of the directory: no separator, no "." or "..", and no
// NUL (the C library would cut the name there and run another file).
bool single_file_name(const std::string& name) {
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name != "." && name != "..";
}

}  // namespace

boost::asio::awaitable<void> StrategyEndpoint::operator()(http::Context& ctx) const {
  auto& params = skiff::params(ctx);
  // Collect the parameters
  const std::string name = params.url_param("strategy");
  const std::string query_text = skiff::write_query_text(params.query());
  const std::string body_text = skiff::write_json_text(*co_await params.json());
  co_await echo_line(name);
  co_await echo_line(query_text);
  co_await echo_line(body_text);

  // Start the strategy
  const std::string command = dir_ + "/" + name;
  if (!single_file_name(name))
    throw errors::FileNotFoundError("Error executing process: '" + detail::printable(command) +
                                    "': " + std::strerror(ENOENT));
  auto executor = co_await boost::asio::this_coro::executor;
  ChildProcess child = ChildProcess::start(executor, command, {command, body_text, query_text});

  // Echo its output until it has ended, then wait for it
  std::exception_ptr failure;
  try {
    for (;;) {
      std::optional<std::string> line = co_await child.read_line_or_exit();
      if (!line) break;
      line->push_back('\n');
      co_await echo_line(*line);
    }
    co_await echo_line("");
    co_await child.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // No child is left behind by a failed request; a failing SIGTERM replaces the error.
    if (!child.terminated()) child.terminate();
    std::rethrow_exception(failure);
  }
}

}  // namespace app
