#include "app/strategy_endpoint.hpp"

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/detail/printable.hpp"
#include "app/process.hpp"
#include "base/errors.hpp"
#include "skiff/ext/context.hpp"
#include "skiff/form_decoder.hpp"
#include "skiff/json.hpp"
#include "skiff/param_parser.hpp"

namespace app {

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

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
  print_line(name);
  print_line(query_text);
  print_line(body_text);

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
    while (auto line = co_await child.read_line_or_exit()) print_line(*line + "\n");
    print_line("");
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
