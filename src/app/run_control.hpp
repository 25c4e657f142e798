// What controls the strategies' runs in the whole service: who may start them,
// how many run at once, how long each may take, how they are stopped, and what
// is counted. One object, made from the settings before the server listens,
// used on the event loop only.
//
//   app::RunControl control(app::Settings::from_environment(), skiff::io_context().get_executor());
//   skiff::post("/:strategy", app::StrategyEndpoint(dir, control));
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "app/access.hpp"
#include "app/metrics.hpp"
#include "app/run_queue.hpp"
#include "app/settings.hpp"
#include "app/strategy_settings.hpp"

namespace app {

class RunKeeper;

// One run's process group: its time limit, and its stop — SIGTERM to the whole
// group, then SIGKILL after the grace if anything of it is still alive.
class RunGroup : public std::enable_shared_from_this<RunGroup> {
 public:
  using Duration = Settings::Duration;

  RunGroup(boost::asio::any_io_executor executor, pid_t group, Duration grace);

  // Stops the group once `limit` has passed (timed_out() is then true).
  void limit(Duration limit);
  // SIGTERM now, SIGKILL after the grace unless the group is gone by then.
  void stop();
  // Sends `signal` to the group, nothing more.
  void signal(int signal);
  // The run is over: no timer of it fires any more.
  void finish();

  bool timed_out() const { return timed_out_; }

 private:
  pid_t group_;
  Duration grace_;
  boost::asio::steady_timer limit_timer_;
  boost::asio::steady_timer grace_timer_;
  bool timed_out_ = false;
  bool stopping_ = false;
};

class RunControl {
 public:
  RunControl(const Settings& settings, boost::asio::any_io_executor executor);

  Access access;
  RunQueue queue;
  Metrics metrics;
  std::optional<Settings::Duration> timeout;
  Settings::Duration kill_grace;
  // The nice value of strategies: the server's plus STRATEGY_NICE; none when that is 0.
  std::optional<int> niceness;
  std::optional<Settings::Duration> stream_keepalive;  // silence before a streamed run's comment
  // The settings of single strategies: swapped whole by a reload; a run keeps
  // the table it started with. The queue asks the current one for per-name limits.
  std::shared_ptr<const StrategySettingsTable> strategy_settings =
      std::make_shared<const StrategySettingsTable>();
  RunKeeper* run_keeper = nullptr;  // the run records; none when off

  // A run's group from its start to its end; stop_all() reaches it meanwhile.
  std::shared_ptr<RunGroup> add(pid_t group);
  // The same with a run's own time limit (none: no limit) and grace. A start
  // suspends the run: given stops() as it was before, a stop_all() made
  // meanwhile reaches the group here.
  std::shared_ptr<RunGroup> add(pid_t group, std::optional<Settings::Duration> limit,
                                Settings::Duration grace,
                                std::optional<std::uint64_t> stops_before = std::nullopt);
  void remove(const std::shared_ptr<RunGroup>& run);

  // SIGINT: passed on to every running group, as a terminal's Ctrl-C would.
  // SIGTERM: every running group is stopped (SIGTERM, then SIGKILL after the grace).
  void stop_all(int signal);
  // How many stop_all() calls have been made.
  std::uint64_t stops() const { return stops_; }

  std::size_t running() const { return runs_.size(); }

 private:
  boost::asio::any_io_executor executor_;
  static void stop(RunGroup& run, int signal);
  std::set<std::shared_ptr<RunGroup>> runs_;
  std::uint64_t stops_ = 0;
  int last_stop_ = 0;  // the signal of the last stop_all()
};

}  // namespace app
