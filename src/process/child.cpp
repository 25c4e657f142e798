#include "process/child.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

namespace process {

namespace {

Reaped reap_with(int pidfd, int options) {
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | options) != 0) {
    if (errno != EINTR) return {errno, std::nullopt};
  }
  if (info.si_pid == 0) return {};  // still running
  return {0, info.si_code == CLD_EXITED ? info.si_status : -info.si_status};
}

}  // namespace

Child::~Child() {
  if (pid_ <= 0) return;
  // A zombie keeps its pid until reaped here, so the signal cannot reach
  // another process.
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

pid_t Child::release() noexcept { return std::exchange(pid_, -1); }

Reaped try_reap(int pidfd) { return reap_with(pidfd, WNOHANG); }

Reaped reap(int pidfd) { return reap_with(pidfd, 0); }

}  // namespace process
