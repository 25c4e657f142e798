// The strategy service: reads STRATEGIES_DIR and the run-control settings,
// registers POST /:strategy (and the console when asked for) and serves.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/console.hpp"
#include "app/metrics_endpoint.hpp"
#include "app/openapi_endpoint.hpp"
#include "app/run_control.hpp"
#include "app/run_keeper.hpp"
#include "app/runs_endpoint.hpp"
#include "app/settings.hpp"
#include "app/strategy_endpoint.hpp"
#include "app/strategy_settings.hpp"
#include "base/errors.hpp"
#include "base/heap.hpp"
#include "base/output.hpp"
#include "base/wait/worker.hpp"
#include "server_core/server.hpp"
#include "skiff.hpp"
#include "skiff/config.hpp"
#include "skiff/dsl.hpp"
#include "skiff/helpers/exceptions.hpp"
#include "skiff/log_handler.hpp"

namespace {

// The metrics listener, when SKIFF_METRICS asks for one: bound and accepting
// before the service's own listener, on the same io_context.
void open_metrics(const app::MetricsAddress& address, app::RunControl& control) {
  static app::MetricsEndpoint endpoint(control);
  static http::Server server(skiff::io_context(), {&endpoint});
  server.bind_tcp(address.host, address.port);
  server.start();
  for (const auto& bound : server.addresses())
    app::print_line("Metrics at http://" + bound.text + "/metrics");
}

// Reads the settings of single strategies off the event loop and swaps them
// in on it; a file that does not validate leaves the old ones in force.
boost::asio::awaitable<void> reload_strategy_settings(std::string settings_dir,
                                                      std::string strategies_dir,
                                                      app::RunControl& control) {
  static base::Worker files;
  // Named first: g++ 12 miscompiles an init-capture inside a co_await expression.
  auto load = [settings_dir, strategies_dir] {
    return std::make_shared<const app::StrategySettingsTable>(
        app::load_strategy_settings(settings_dir, strategies_dir));
  };
  std::string line;
  try {
    auto table = co_await files.run(std::move(load));
    line = "Strategy settings reloaded from " + settings_dir + ": " +
           std::to_string(table->entries().size()) + " file(s)";
    control.strategy_settings = std::move(table);
    control.queue.start_waiters();  // a raised limit lets waiters go at once
  } catch (const std::exception& e) {
    line = std::string(e.what()) + " (the previous settings stay)";
  }
  co_await skiff::log_async(std::move(line));
}

// SIGHUP reloads the settings of single strategies, as daemons do.
void reload_on_hangup(std::string settings_dir, std::string strategies_dir,
                      app::RunControl& control) {
  static boost::asio::signal_set hangups(skiff::io_context(), SIGHUP);
  struct Reload {
    std::string settings_dir;
    std::string strategies_dir;
    app::RunControl* control;
    void operator()(const boost::system::error_code& ec, int) const {
      if (ec) return;
      boost::asio::co_spawn(skiff::io_context(),
                            reload_strategy_settings(settings_dir, strategies_dir, *control),
                            boost::asio::detached);
      hangups.async_wait(*this);
    }
  };
  hangups.async_wait(Reload{std::move(settings_dir), std::move(strategies_dir), &control});
}

// The run records, when STRATEGY_RUNS_DB asks for them: opened (and made)
// here, before the loop runs, so that the first request finds them.
void open_run_records(const app::Settings& settings, app::RunControl& control) {
  static app::RunKeeper keeper(skiff::io_context().get_executor(), settings);
  control.run_keeper = &keeper;
  keeper.metrics = &control.metrics;
  // A drain waits for detached runs too; those still going at its end are cancelled.
  auto& config = skiff::config();
  config.wait_for_runs = [] { return keeper.detached_done(); };
  config.stop_runs = [&control](int signal) {
    if (signal == SIGTERM) keeper.cancel_all();
    control.stop_all(signal);
  };
  keeper.start();
  app::add_run_routes(keeper, control);
}

void serve(int argc, char** argv) {
  const char* dir = std::getenv("STRATEGIES_DIR");
  if (!dir) throw errors::KeyError("Missing ENV key: \"STRATEGIES_DIR\"");
  const app::Settings settings = app::Settings::from_environment();
  static app::RunControl control(settings, skiff::io_context().get_executor());
  app::print_line(dir);
  if (!settings.strategy_settings_dir.empty()) {
    control.strategy_settings = std::make_shared<const app::StrategySettingsTable>(
        app::load_strategy_settings(settings.strategy_settings_dir, dir));
    reload_on_hangup(settings.strategy_settings_dir, dir, control);
  }
  if (settings.runs_db) open_run_records(settings, control);

  auto& config = skiff::config();
  config.drain_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.drain_timeout);
  if (!config.stop_runs) config.stop_runs = [](int signal) { control.stop_all(signal); };
  config.answer_observer = [](int status) { control.metrics.answered(status); };
  if (settings.metrics) open_metrics(*settings.metrics, control);

  // What a burst freed goes back to the system within seconds.
  base::trim_heap_every(skiff::io_context().get_executor(), std::chrono::seconds(10));
  skiff::post("/:strategy", app::StrategyEndpoint(dir, control));
  if (settings.console)
    app::add_console_routes(dir, control.access, &control.strategy_settings,
                            control.run_keeper != nullptr);
  if (settings.runs_db || settings.console) app::add_openapi_route();
  skiff::run(std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace

int main(int argc, char** argv) {
  // A closed log reader must fail a write, not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    serve(argc, argv);
  } catch (const app::SettingsError& e) {
    // A setting that does not parse: one clear line, nothing bound.
    base::standard_error().write_now(std::string(e.what()) + "\n");
    return 1;
  } catch (const std::exception& e) {
    skiff::exceptions::report_unhandled(e);
    return 1;
  }
  return 0;
}
