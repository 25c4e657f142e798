#include "app/run_control.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "app/detail/spawn.hpp"

namespace app {

namespace {

RunQueue::Limits limits_of(const Settings& settings) {
  return {.max_running = settings.max_running,
          .max_running_each = settings.max_running_each,
          .max_queued = settings.max_queued};
}

// The server's nice value plus `added`, within the kernel's range; none for 0.
std::optional<int> strategy_niceness(int added) {
  if (added == 0) return std::nullopt;
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);  // -1 is a valid value: errno tells
  return std::min(19, (errno == 0 ? own : 0) + added);
}

// True while any process of the group is left.
bool group_alive(pid_t group) { return ::kill(-group, 0) == 0 || errno == EPERM; }

}  // namespace

RunGroup::RunGroup(boost::asio::any_io_executor executor, pid_t group, Duration grace)
    : group_(group), grace_(grace), limit_timer_(executor), grace_timer_(executor) {}

void RunGroup::limit(Duration limit) {
  limit_timer_.expires_after(limit);
  limit_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->timed_out_ = true;
    self->stop();
  });
}

void RunGroup::stop() {
  if (stopping_) return;
  stopping_ = true;
  signal(SIGTERM);
  grace_timer_.expires_after(grace_);
  // Kept alive by the timer: the group is killed even when its run has ended
  // and left grandchildren behind.
  grace_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (group_alive(self->group_)) self->signal(SIGKILL);
  });
}

void RunGroup::signal(int signal) {
  // ESRCH: nothing of the group is left, which is what a stop wants.
  ::kill(-group_, signal);
}

void RunGroup::finish() {
  limit_timer_.cancel();
  // A stop under way keeps its grace: what the group left behind still goes.
  if (!stopping_) grace_timer_.cancel();
}

RunControl::RunControl(const Settings& settings, boost::asio::any_io_executor executor)
    : access(settings.tokens, settings.hmac_secret
                                  ? std::optional<std::string_view>(*settings.hmac_secret)
                                  : std::nullopt),
      queue(limits_of(settings)),
      timeout(settings.timeout),
      kill_grace(settings.kill_grace),
      niceness(strategy_niceness(settings.strategy_nice)),
      stream_keepalive(settings.stream_keepalive),
      executor_(std::move(executor)) {
  queue.set_limit_of_name([this](std::string_view name) -> std::optional<std::size_t> {
    const StrategySettings* own = strategy_settings->find(name);
    return own ? own->max_running : std::nullopt;
  });
}

std::shared_ptr<RunGroup> RunControl::add(pid_t group) { return add(group, timeout, kill_grace); }

std::shared_ptr<RunGroup> RunControl::add(pid_t group, std::optional<Settings::Duration> limit,
                                          Settings::Duration grace,
                                          std::optional<std::uint64_t> stops_before) {
  auto run = std::make_shared<RunGroup>(executor_, group, grace);
  if (limit) run->limit(*limit);
  runs_.insert(run);
  if (stops_before && *stops_before != stops_) stop(*run, last_stop_);
  return run;
}

void RunControl::stop(RunGroup& run, int signal) {
  if (signal == SIGTERM)
    run.stop();
  else
    run.signal(signal);
}

void RunControl::remove(const std::shared_ptr<RunGroup>& run) {
  run->finish();
  runs_.erase(run);
}

void RunControl::stop_all(int signal) {
  ++stops_;
  last_stop_ = signal;
  for (const auto& run : runs_) stop(*run, signal);
  // The loop leaves right after an interrupt: a child whose start is under
  // way off the loop would never be added, so it is signalled there.
  if (signal == SIGINT) detail::signal_pending_starts(signal);
}

}  // namespace app
