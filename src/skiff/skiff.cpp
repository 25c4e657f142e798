#include "skiff.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "server_core/server.hpp"
#include "skiff/cli.hpp"
#include "skiff/config.hpp"
#include "skiff/dsl.hpp"
#include "skiff/helpers/exceptions.hpp"
#include "skiff/helpers/templates.hpp"
#include "skiff/log_handler.hpp"
#include "skiff/ssl.hpp"

namespace skiff {

namespace {
// One object so that the server and the signal set are destroyed before the
// io_context their sockets belong to (members go in reverse order).
struct Runtime {
  boost::asio::io_context io{1};
  std::unique_ptr<boost::asio::signal_set> interrupt_signals;
  std::unique_ptr<http::Server> server;
};

Runtime& runtime() {
  static Runtime instance;
  return instance;
}
}  // namespace

boost::asio::io_context& io_context() { return runtime().io; }

void setup_404() {
  if (Config::ERROR_HANDLERS.count(404)) return;
  error(404, [](http::Context&, const std::exception&) {
    return std::string(templates::NOT_FOUND_PAGE);
  });
}

// SIGINT is delivered to a task on the io_context, never handled inside the signal.
void setup_trap_signal() {
  auto& signals = runtime().interrupt_signals;
  signals = std::make_unique<boost::asio::signal_set>(io_context(), SIGINT);
  signals->async_wait([](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (config().shutdown_notice) log(config().application_name + " is going to take a rest!");
    try {
      stop();
    } catch (const std::exception&) {
      // Already stopped: the exit below is what was asked for.
    }
    // Requests in progress are not waited for: write out what was said (a
    // reader who stopped reading is given a moment, not forever) and leave
    // now, without running destructors under the feet of suspended tasks.
    base::standard_output().flush(std::chrono::seconds(2));
    base::standard_error().flush(std::chrono::seconds(1));
    std::_Exit(0);
  });
}

void display_startup_message() {
  std::string addresses;
  for (const auto& address : config().server->addresses()) {
    if (!addresses.empty()) addresses += ", ";
    addresses += config().scheme() + "://" + address.text;
  }
  log("[" + config().environment + "] " + config().application_name + " is ready to lead at " +
      addresses);
}

void run(std::vector<std::string> args, std::optional<int> port) {
  auto& cfg = config();
  CLI cli(std::move(args), cfg);
  if (port) cfg.port = *port;
  cfg.setup();
  if (cfg.environment != "test") {
    setup_404();
    setup_trap_signal();
  }
  if (!cfg.server) {
    auto& server = runtime().server;
    server = std::make_unique<http::Server>(io_context(), Config::HANDLERS);
    server->set_error_logger([](std::string_view what, std::exception_ptr error) {
      std::string line(what);
      if (error) line += ": " + exceptions::full_description(error);
      base::standard_error().write_now(line);
    });
    cfg.server = server.get();
  }
  cfg.running = true;
  if (cfg.server->addresses().empty()) {
    if (cfg.ssl)
      cfg.server->bind_tls(cfg.host_binding, cfg.port, cfg.ssl->context());
    else
      cfg.server->bind_tcp(cfg.host_binding, cfg.port);
  }
  display_startup_message();
  if (cfg.environment == "test") return;
  cfg.server->listen();
}

void stop() {
  auto& cfg = config();
  if (!cfg.running) throw errors::Error(cfg.application_name + " is already stopped.");
  if (!cfg.server)
    throw errors::Error("Skiff.config.server is not set. Please use Skiff.run to set the server.");
  cfg.server->close();
  cfg.running = false;
}

}  // namespace skiff
