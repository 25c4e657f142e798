// Starting, ending and reaping the symbolising helper, and the switch that
// makes a program the helper before its main runs. Small on purpose: the
// tracer spawns nothing else and depends on no module but base.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "tracer/detail/helper.hpp"

extern char** environ;

namespace tracer::detail {

namespace {

// Keeps a descriptor at 3 or above: were it 0, 1 or 2 (a server started with
// a standard stream closed), the child's dup2 onto those could overwrite it
// before it is duplicated itself.
bool lift_above_standard(base::UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return true;
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) return false;
  fd.reset(lifted);
  return true;
}

// posix_spawn (CLONE_VFORK in glibc): the server is held only until the
// helper has exec'd, and copies none of its memory.
int spawn(pid_t& pid, int channel, int null_output) {
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions)) return rc;
  posix_spawnattr_t attributes;
  if (int rc = ::posix_spawnattr_init(&attributes)) {
    ::posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  sigset_t all, none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  int rc = ::posix_spawn_file_actions_adddup2(&actions, channel, STDIN_FILENO);
  if (!rc) rc = ::posix_spawn_file_actions_adddup2(&actions, channel, STDOUT_FILENO);
  if (!rc) rc = ::posix_spawn_file_actions_adddup2(&actions, null_output, STDERR_FILENO);
  // Asio's sockets are not close-on-exec: the helper keeps none of them.
  if (!rc) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!rc) rc = ::posix_spawnattr_setsigdefault(&attributes, &all);
  if (!rc) rc = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (!rc)
    rc = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The environment as it is, with the helper's switch.
  const std::string prefix = std::string(HELPER_ENVIRONMENT) + "=";
  std::string mark = prefix + std::to_string(::getpid());
  std::vector<char*> environment;
  for (char** entry = environ; entry && *entry; ++entry)
    if (std::string_view(*entry).substr(0, prefix.size()) != prefix) environment.push_back(*entry);
  environment.push_back(mark.data());
  environment.push_back(nullptr);
  std::string name = std::string(program_invocation_short_name) + " [symboliser]";
  char* argv[] = {name.data(), nullptr};

  if (!rc)
    rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, environment.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

HelperProcess start_helper() {
  HelperProcess helper;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return helper;
  base::UniqueFd ours(ends[0]);
  base::UniqueFd theirs(ends[1]);
  base::UniqueFd null_output = base::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!null_output || !lift_above_standard(ours) || !lift_above_standard(theirs) ||
      !lift_above_standard(null_output))
    return helper;
  pid_t pid = -1;
  if (spawn(pid, theirs.get(), null_output.get()) != 0) return helper;
  base::UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return helper;
  }
  helper.pid = pid;
  helper.pidfd = std::move(pidfd);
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
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(helper.pidfd.get()), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
  helper.pid = -1;
  helper.pidfd.reset();
}

bool reap_helper(HelperProcess& helper) {
  if (helper.pid <= 0) return true;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(helper.pidfd.get()), &info, WEXITED | WNOHANG) != 0)
    return errno == ECHILD;  // somebody else reaped it
  if (info.si_pid == 0) return false;
  helper.pid = -1;
  helper.pidfd.reset();
  return true;
}

namespace {

// Runs before every other static constructor of the program, so that the
// helper neither waits for nor depends on the program's own set-up.
[[gnu::constructor(101)]] void become_helper_when_asked() {
  const char* parent = std::getenv(HELPER_ENVIRONMENT);
  if (!parent) return;
  std::_Exit(run_helper(static_cast<pid_t>(std::atol(parent))));
}

}  // namespace

}  // namespace tracer::detail
