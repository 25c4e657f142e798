#include "skiff.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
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
  // Lines written during one turn of the loop reach the writer thread together.
  Runtime() {
    base::standard_output().write_from_loop(&io);
    base::standard_error().write_from_loop(&io);
  }
  ~Runtime() {
    base::standard_output().write_from_loop(nullptr);
    base::standard_error().write_from_loop(nullptr);
  }
  boost::asio::io_context io{1};
  std::unique_ptr<boost::asio::signal_set> interrupt_signals;
  std::unique_ptr<boost::asio::signal_set> terminate_signals;
  std::unique_ptr<boost::asio::steady_timer> drain_deadline;
  std::unique_ptr<http::Server> server;
};

// Writes out what was said (a reader who stopped reading is given a moment,
// not forever) and leaves now, without running destructors under the feet of
// suspended tasks.
[[noreturn]] void leave(int status) {
  base::standard_output().flush(std::chrono::seconds(2));
  base::standard_error().flush(std::chrono::seconds(1));
  std::_Exit(status);
}

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto millis = duration.count();
  std::string text = std::to_string(millis / 1000);
  if (millis % 1000) {
    std::string fraction = std::to_string(1000 + millis % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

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
    // Requests in progress are not waited for; what they run gets the
    // interrupt as from a terminal's Ctrl-C.
    if (config().stop_runs) config().stop_runs(SIGINT);
    leave(0);
  });

  auto& terminations = runtime().terminate_signals;
  terminations = std::make_unique<boost::asio::signal_set>(io_context(), SIGTERM);
  terminations->async_wait([](const boost::system::error_code& ec, int) {
    if (!ec) drain();
  });
}

// SIGTERM (what supervisors send to stop a service): no new connections,
// requests in progress finish (keep-alive connections close after their
// answer), then exit 0. After the drain timeout the application's runs are
// stopped, and the exit follows once their requests have ended.
void drain() {
  auto& cfg = config();
  if (cfg.draining || !cfg.server) return;
  cfg.draining = true;
  const std::size_t connections = cfg.server->connections();
  // Closed before the line goes out: whoever reads it finds the port closed.
  try {
    stop();
  } catch (const std::exception&) {
    // Stopped already: only the wait for the connections is left.
  }
  log(cfg.application_name + " is draining: " + std::to_string(connections) +
      " connections to finish, for at most " + seconds_text(cfg.drain_timeout) + " s");
  auto& deadline = runtime().drain_deadline;
  deadline = std::make_unique<boost::asio::steady_timer>(io_context(), cfg.drain_timeout);
  deadline->async_wait([](const boost::system::error_code& ec) {
    if (ec) return;
    log(config().application_name + " stops the runs still going after " +
        seconds_text(config().drain_timeout) + " s of draining");
    if (config().stop_runs) config().stop_runs(SIGTERM);
  });
  auto drained = []() -> boost::asio::awaitable<void> {
    co_await config().server->drained();
    if (config().wait_for_runs) co_await config().wait_for_runs();
  };
  boost::asio::co_spawn(io_context(), drained(), [](std::exception_ptr error) {
    if (error) return;  // the loop is going away
    log(config().application_name + " has drained");
    leave(0);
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
    if (cfg.answer_observer) server->set_answer_observer(cfg.answer_observer);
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
