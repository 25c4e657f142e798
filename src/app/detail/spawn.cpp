#include "app/detail/spawn.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include "app/detail/printable.hpp"
#include "base/errors.hpp"
#include "base/file_io.hpp"

extern char** environ;

namespace app::detail {

namespace {

std::string start_error_text(const std::string& shown_command, const std::string& reason) {
  return "Error executing process: '" + shown_command + "': " + reason;
}

struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

// Keeps a pipe end at 3 or above: were it 0, 1 or 2 (a server started with a
// standard stream closed), the child's dup2 onto 0, 1 and 2 could overwrite it
// before it is duplicated itself.
void lift_above_standard(base::UniqueFd& fd, const std::string& command) {
  if (fd.get() > STDERR_FILENO) return;
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) throw_start_error(command, errno);
  fd.reset(lifted);
}

Pipe make_pipe(const std::string& command) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_start_error(command, errno);
  Pipe pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
  lift_above_standard(pipe.read, command);
  lift_above_standard(pipe.write, command);
  return pipe;
}

// The signals the server ignores (SIGPIPE at least), read once: ignored
// dispositions survive exec, so these go back to their defaults in the child.
// Handled signals are reset by exec itself, so the child resets only a few
// instead of all 64 inside the window where the server waits for it.
const sigset_t& ignored_signals() {
  static const sigset_t ignored = [] {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGPIPE);
    for (int signal = 1; signal < NSIG; ++signal) {
      struct sigaction action {};
      if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
        ::sigaddset(&set, signal);
    }
    return set;
  }();
  return ignored;
}

// Standard input of every child: the end of file at once, as from a closed
// pipe, without a pipe per run. Opened once, above 0-2, close-on-exec.
int null_input(const std::string& command) {
  static const int fd = [&] {
    base::UniqueFd null = base::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!null) throw_start_error(command, errno);
    lift_above_standard(null, command);
    return null.release();
  }();
  return fd;
}

// posix_spawnp rather than fork: glibc spawns with CLONE_VFORK, so the parent
// is held only until the child has exec'd (or failed to, with the error
// returned here and the failed child already reaped), and a large server
// copies none of its memory per child. Returns 0 or an errno value.
int spawn_with(pid_t& pid, const char* path, const std::vector<char*>& argv, int stdin_fd,
               int stdout_fd, int stderr_fd, bool own_process_group) {
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions)) return rc;
  posix_spawnattr_t attributes;
  if (int rc = ::posix_spawnattr_init(&attributes)) {
    ::posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  sigset_t none;
  ::sigemptyset(&none);
  int rc = ::posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  if (!rc) rc = ::posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (!rc) rc = ::posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  // Asio's sockets are not close-on-exec: the child must not keep the
  // server's connections (or anything else) open.
  if (!rc) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Ignored signals (SIGPIPE, say) would stay ignored across exec.
  if (!rc) rc = ::posix_spawnattr_setsigdefault(&attributes, &ignored_signals());
  if (!rc) rc = ::posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_process_group) {
    // Group id 0: the child's own pid, so a signal to the group reaches it and
    // everything it starts.
    if (!rc) rc = ::posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (!rc) rc = ::posix_spawnattr_setflags(&attributes, flags);
  if (!rc) rc = ::posix_spawnp(&pid, path, &actions, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// execvp runs a file of no known format as a shell script: /bin/sh with the
// path and the arguments after argv[0] (argv ends in its null pointer).
std::vector<char*> shell_argv_for(const char* path, const std::vector<char*>& argv) {
  static char shell[] = "/bin/sh";
  std::vector<char*> shell_argv{shell, const_cast<char*>(path)};
  shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end());
  return shell_argv;
}

// The direct start, written by hand because glibc's posix_spawn costs the
// server more than the rest of a run's own work on a virtual machine, where
// each system call is dear: its child asks for and resets all 64 signal
// dispositions (121 calls while the server waits for the exec), and every
// call maps and unmaps a fresh stack for the child (a TLB flush each time).
// Here the child runs on one stack kept for the thread and resets only the
// signals that have a handler or are ignored, read from /proc beforehand.
// Otherwise it does what posix_spawn does: CLONE_VM | CLONE_VFORK, all
// signals blocked across the clone, the error of a failed exec handed back.

// Everything the child reads, prepared by the parent: the child allocates
// nothing and calls nothing but the kernel.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* shell_argv;  // for ENOEXEC: /bin/sh with the path and the arguments
  char* const* envp;
  int stdin_fd, stdout_fd, stderr_fd;
  bool own_process_group;
  std::uint64_t reset;  // bit n-1: set signal n to its default
  int error = 0;        // written by the child when it cannot exec
};

// The kernel's struct sigaction for x86-64 and arm64 (no restorer is needed
// to set SIG_DFL).
struct KernelSigaction {
  __sighandler_t handler;
  unsigned long flags;
  void* restorer;
  std::uint64_t mask;
};

// Runs on the borrowed stack, sharing the server's memory while it waits:
// raw system calls only, no sanitizer hooks, no errno of its own to trust.
__attribute__((no_sanitize("address", "undefined"), noinline)) int child_main(void* argument) {
  auto* setup = static_cast<ChildSetup*>(argument);
  KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
  // glibc's own two (thread cancellation and set*id) are ignored instead, as
  // posix_spawn does: one pending now must not end the child once unblocked.
  KernelSigaction ignore_action{SIG_IGN, 0, nullptr, 0};
  for (int signal = 1; signal <= 64; ++signal) {
    if (!(setup->reset & (std::uint64_t{1} << (signal - 1)))) continue;
    const bool internal = signal == 32 || signal == 33;
    ::syscall(SYS_rt_sigaction, signal, internal ? &ignore_action : &default_action, nullptr,
              sizeof(std::uint64_t));
  }
  long failed = 0;
  if (setup->own_process_group) failed = ::syscall(SYS_setpgid, 0, 0);
  // The pipe ends and /dev/null sit at 3 or above, so no target is overwritten early.
  if (!failed) failed = ::syscall(SYS_dup3, setup->stdin_fd, STDIN_FILENO, 0);
  if (failed >= 0) failed = ::syscall(SYS_dup3, setup->stdout_fd, STDOUT_FILENO, 0);
  if (failed >= 0) failed = ::syscall(SYS_dup3, setup->stderr_fd, STDERR_FILENO, 0);
  // Asio's sockets are not close-on-exec: the child must not keep the
  // server's connections (or anything else) open.
  if (failed >= 0) failed = ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0);
  const std::uint64_t none = 0;
  if (failed >= 0) failed = ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  if (failed >= 0) {
    ::syscall(SYS_execve, setup->path, setup->argv, setup->envp);
    int error = errno;
    // execvp runs a file of no known format as a shell script.
    if (error == ENOEXEC)
      ::syscall(SYS_execve, setup->shell_argv[0], setup->shell_argv, setup->envp);
    setup->error = error;
  } else {
    setup->error = errno ? errno : EINVAL;
  }
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// The signals with a handler or ignored, from /proc/self/status (SigCgt,
// SigIgn): one read instead of 64 sigaction calls. SIGPIPE always.
std::uint64_t signals_to_reset() {
  std::uint64_t mask = std::uint64_t{1} << (SIGPIPE - 1);
  base::UniqueFd status = base::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (!status) return ~std::uint64_t{0};  // unknown: reset them all
  char text[4096];
  const ssize_t got = base::read(status.get(), text, sizeof text - 1);
  if (got <= 0) return ~std::uint64_t{0};
  const std::string_view all(text, static_cast<std::size_t>(got));
  int found = 0;
  for (std::string_view field : {"\nSigIgn:\t", "\nSigCgt:\t"}) {
    const std::size_t at = all.find(field);
    if (at == std::string_view::npos) continue;
    std::uint64_t value = 0;
    const char* digits = all.data() + at + field.size();
    if (std::from_chars(digits, all.data() + all.size(), value, 16).ec != std::errc()) continue;
    mask |= value;
    ++found;
  }
  return found == 2 ? mask : ~std::uint64_t{0};
}

// Whether the kernel closes descriptor ranges (Linux 5.9): the direct start
// needs it, else posix_spawn does the work.
bool direct_start_possible() {
  static const bool possible = ::syscall(SYS_close_range, ~0U, ~0U, 0) == 0;
  return possible;
}

constexpr std::size_t kChildStack = 64 * 1024;

// Starts `path` (which names a file: no PATH search) as posix_spawn would with
// the attributes above. Returns 0 or an errno value.
int start_direct(pid_t& pid, base::UniqueFd& pidfd, const char* path,
                 const std::vector<char*>& argv, int stdin_fd, int stdout_fd, int stderr_fd,
                 bool own_process_group) {
  // One stack per thread that starts children: the thread waits for each
  // child's exec before it can start the next one.
  thread_local std::unique_ptr<char[]> stack;
  if (!stack) stack = std::make_unique<char[]>(kChildStack);
  const std::vector<char*> shell_argv = shell_argv_for(path, argv);
  ChildSetup setup{path,      argv.data(), shell_argv.data(), environ,           stdin_fd,
                   stdout_fd, stderr_fd,   own_process_group, signals_to_reset()};
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // The stack grows down from its (16-byte aligned) end.
  char* top = stack.get() + kChildStack;
  top -= reinterpret_cast<std::uintptr_t>(top) % 16;
  // The kernel hands back the child's pidfd as it creates it (Linux 5.2),
  // which saves a pidfd_open per run.
  int child_pidfd = -1;
  const int child = ::clone(child_main, top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &setup,
                            &child_pidfd);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) return clone_error;
  pidfd.reset(child_pidfd);
  if (setup.error != 0) {
    // The child has ended (CLONE_VFORK held us until then): reap it.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return setup.error;
  }
  pid = child;
  return 0;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

SpawnedChild::~SpawnedChild() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

pid_t SpawnedChild::release() noexcept { return std::exchange(pid_, -1); }

void throw_start_error(const std::string& command, int error) {
  const std::string reason = std::strerror(error);
  switch (error) {
    case ENOENT:
      throw errors::FileNotFoundError(start_error_text(printable(command), reason));
    case EACCES:
      throw errors::FileAccessDeniedError(start_error_text(printable(command), reason));
    default:
      throw errors::IOError(start_error_text(command, reason));
  }
}

Spawned spawn(const SpawnOptions& options) {
  const std::string& command = options.command;
  const auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (has_nul(command) || std::any_of(options.args.begin(), options.args.end(), has_nul)) {
    throw errors::RuntimeError(start_error_text(printable(command), "String contains null byte"));
  }

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  if (options.args.empty()) argv.push_back(const_cast<char*>(command.c_str()));
  for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const int in = null_input(command);
  Pipe out = make_pipe(command);
  Pipe err = make_pipe(command);

  pid_t pid = -1;
  base::UniqueFd pidfd;
  const bool group = options.own_process_group;
  int rc;
  if (command.find('/') != std::string::npos && direct_start_possible()) {
    // Tries the shell itself for a file of no known format.
    rc = start_direct(pid, pidfd, command.c_str(), argv, in, out.write.get(), err.write.get(),
                      group);
  } else {
    rc = spawn_with(pid, command.c_str(), argv, in, out.write.get(), err.write.get(), group);
    if (rc == ENOEXEC) {
      const std::vector<char*> shell_argv = shell_argv_for(command.c_str(), argv);
      if (spawn_with(pid, shell_argv[0], shell_argv, in, out.write.get(), err.write.get(), group) ==
          0)
        rc = 0;
    }
  }
  // The child has its own copies. Its standard input is /dev/null: a strategy
  // that reads its input to the end finishes instead of hanging.
  out.write.reset();
  err.write.reset();
  if (rc != 0) throw_start_error(command, rc);

  SpawnedChild child(pid);
  if (!pidfd) pidfd.reset(pidfd_open(pid));
  if (!pidfd) throw_start_error(command, errno);
  return Spawned{std::move(child), std::move(pidfd), std::move(out.read), std::move(err.read)};
}

}  // namespace app::detail
