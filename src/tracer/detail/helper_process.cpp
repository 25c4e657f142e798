// Starting, ending and reaping the symbolising helper, and the switch that
// makes a program the helper before its main runs. Small on purpose: the
// tracer starts nothing else, and starts this through the process module.
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "process/pipe.hpp"
#include "process/start.hpp"
#include "tracer/detail/helper.hpp"

namespace tracer::detail {

HelperProcess start_helper() {
  HelperProcess helper;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return helper;
  base::UniqueFd ours(ends[0]);
  base::UniqueFd theirs(ends[1]);
  if (process::lift_above_standard(ours) != 0) return helper;
  // The environment as it is, with the helper's switch.
  const process::Variable mark{kHelperEnvironment, std::to_string(::getpid())};
  const std::vector<std::string> args{std::string(program_invocation_short_name) + " [symboliser]"};
  process::Started started = process::start({.command = "/proc/self/exe",
                                             .args = args,
                                             .input = process::Stream::descriptor(theirs.get()),
                                             .output = process::Stream::descriptor(theirs.get()),
                                             .error = process::Stream::null(),
                                             .environment = {&mark, 1}});
  if (started.error) return helper;
  helper.pid = started.child.release();
  helper.pidfd = std::move(started.pidfd);
  helper.channel = std::move(ours);
  return helper;
}

void kill_helper(const HelperProcess& helper) {
  if (helper.pid > 0) ::syscall(SYS_pidfd_send_signal, helper.pidfd.get(), SIGKILL, nullptr, 0);
}

void end_helper(HelperProcess& helper) {
  helper.channel.reset();
  if (helper.pid <= 0) return;
  kill_helper(helper);
  process::reap(helper.pidfd.get());
  helper.pid = -1;
  helper.pidfd.reset();
}

bool reap_helper(HelperProcess& helper) {
  if (helper.pid <= 0) return true;
  const process::Reaped reaped = process::try_reap(helper.pidfd.get());
  if (reaped.error) return reaped.error == ECHILD;  // somebody else reaped it
  if (!reaped.status) return false;
  helper.pid = -1;
  helper.pidfd.reset();
  return true;
}

namespace {

// Runs before every other static constructor of the program, so that the
// helper neither waits for nor depends on the program's own set-up.
[[gnu::constructor(101)]] void become_helper_when_asked() {
  const char* parent = std::getenv(kHelperEnvironment);
  if (!parent) return;
  std::_Exit(run_helper(static_cast<pid_t>(std::atol(parent))));
}

}  // namespace

}  // namespace tracer::detail
