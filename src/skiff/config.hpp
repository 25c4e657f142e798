// The framework's one configuration object and its process-wide lists: the
// handler chain, the extra handlers the chain assembly consumes, and the
// error-page blocks by status code.
//
//   skiff::config().port = 8080;
//   skiff::config().add_error_handler(403, [](auto& ctx, auto& ex) { return "no"; });
#pragma once

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace http {
class Context;
class Handler;
class Response;
class Server;
}  // namespace http

namespace skiff {

class BaseLogHandler;
class CLI;
class SSL;

// Options of the static-file handler (a table) or the flag that turns it off.
struct StaticOptions {
  bool dir_listing = false;
  bool gzip = true;
};
using StaticServing = std::variant<bool, StaticOptions>;

using StaticHeaderHook =
    std::function<void(http::Response&, const std::string& path, const struct ::stat& info)>;
using ErrorBlock = std::function<std::string(http::Context&, const std::exception&)>;

class Config {
 public:
  static Config INSTANCE;

  // The chain, front first; the server is built from it.
  static std::vector<http::Handler*> HANDLERS;
  // Handlers the application adds, each with an optional position.
  static std::vector<std::pair<http::Handler*, std::optional<int>>> CUSTOM_HANDLERS;
  static std::vector<http::Handler*> FILTER_HANDLERS;
  // Error-page blocks by status code.
  static std::map<int, ErrorBlock> ERROR_HANDLERS;

  std::shared_ptr<SSL> ssl;
  http::Server* server = nullptr;
  StaticServing static_serving = StaticOptions{};
  StaticHeaderHook static_header_hook;
  bool powered_by = true;
  std::string application_name = "Skiff";
  std::string host_binding = "0.0.0.0";
  std::int32_t port = 3000;
  std::string environment;
  std::string public_dir = "./public";
  bool request_logging = true;
  http::Handler* exception_handler = nullptr;
  bool rescue_all = true;
  bool defaults_installed = false;
  bool routing_installed = false;
  bool running = false;
  bool shutdown_notice = true;
  // SIGTERM drains: no new connections, requests in progress finish, then the
  // process exits 0; after this long the application's runs are stopped.
  std::chrono::milliseconds drain_timeout{30'000};
  // Stops what the application runs: SIGINT before an interrupt ends the
  // process, SIGTERM when a drain runs out of time.
  std::function<void(int signal)> stop_runs;
  // What a drain waits for after the connections: runs going on without a request.
  std::function<boost::asio::awaitable<void>()> wait_for_runs;
  // True from the start of a drain (SIGTERM) on.
  bool draining = false;
  // Told the status of every answer of the server (metrics).
  std::function<void(int status)> answer_observer;
  std::int32_t insert_position = 0;
  std::function<void(CLI&)> option_hook;

  Config();

  // "https" when TLS is configured, else "http".
  std::string scheme() const;
  // The configured logger; fails with "Nil assertion failed" before the chain is set up.
  BaseLogHandler& logger() const;
  void set_logger(std::unique_ptr<BaseLogHandler> logger);
  bool has_logger() const { return logger_ != nullptr; }

  std::map<int, ErrorBlock>& error_handlers() const { return ERROR_HANDLERS; }
  // Stores (or replaces, in place) the block for a status code.
  void add_error_handler(int status, ErrorBlock block);
  void add_handler(http::Handler* handler, std::optional<int> position = std::nullopt);
  void add_filter_handler(http::Handler* handler);

  // Assembles HANDLERS in its fixed order (at most once).
  void setup();
  void setup_init_handler();
  void setup_log_handler();
  void setup_error_handler();
  void setup_static_file_handler();
  void setup_custom_handlers();
  void setup_filter_handlers();

 private:
  void insert_handler(http::Handler* handler);
  std::unique_ptr<BaseLogHandler> logger_;
  std::unique_ptr<http::Handler> owned_exception_handler_;
  std::vector<std::unique_ptr<http::Handler>> owned_handlers_;
};

inline Config& config() { return Config::INSTANCE; }

}  // namespace skiff
