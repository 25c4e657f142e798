#include "app/run_control.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "gtest/gtest.h"
#include "process/start.hpp"

namespace {

using app::RunControl;
using namespace std::chrono_literals;

// A sleeper leading a process group of its own, as a run's strategy does.
pid_t start_sleeper() {
  const std::vector<std::string> args{"/bin/sleep", "30"};
  process::Started started = process::start({.command = "/bin/sleep",
                                             .args = args,
                                             .output = process::Stream::null(),
                                             .error = process::Stream::null(),
                                             .own_process_group = true});
  EXPECT_EQ(started.error, 0);
  return started.child.release();
}

// Waits for the sleeper's end: the signal that ended it, or 0 if it exited.
int signal_that_ended(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(RunControl, AStopMadeWhileARunStartedReachesItsGroupWhenAdded) {
  // A run whose start suspended it is added after a stop of every run: the
  // stop reaches it then, as it would have reached it running.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    boost::asio::io_context io;
    RunControl control(app::Settings{}, io.get_executor());
    const std::uint64_t before = control.stops();
    const pid_t pid = start_sleeper();
    control.stop_all(signal);
    auto group = control.add(pid, std::nullopt, 5s, before);
    EXPECT_EQ(signal_that_ended(pid), signal);
    control.remove(group);
  }
}

TEST(RunControl, ARunAddedAfterAStopIsLeftAlone) {
  boost::asio::io_context io;
  RunControl control(app::Settings{}, io.get_executor());
  control.stop_all(SIGTERM);
  const pid_t pid = start_sleeper();
  auto group = control.add(pid, std::nullopt, 5s, control.stops());
  // Still running: ended now, by the test's own signal.
  ::kill(-pid, SIGKILL);
  EXPECT_EQ(signal_that_ended(pid), SIGKILL);
  control.remove(group);
}

}  // namespace
