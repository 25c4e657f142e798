#include "process/start.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/file_io.hpp"
#include "process/pipe.hpp"

// The child resets signal dispositions with the raw system call, whose
// struct sigaction differs between architectures.
#if !defined(__x86_64__) && !defined(__aarch64__)
#error \
    "process/start.cpp knows the kernel's struct sigaction of x86-64 and arm64 only: add this architecture's layout to KernelSigaction before building here"
#endif

extern char** environ;

namespace process {

namespace {

// The start is written by hand because glibc's posix_spawn costs the server
// more than the rest of a run's own work on a virtual machine, where each
// system call is dear: its child asks for and resets all 64 signal
// dispositions (121 calls while the caller waits for the exec), and every
// call maps and unmaps a fresh stack for the child (a TLB flush each time).
// Here the child runs on one stack kept for the thread and resets only the
// signals that have a handler or are ignored, read from /proc beforehand.
// Otherwise it does what posix_spawn does: CLONE_VM | CLONE_VFORK, all
// signals blocked across the clone, the error of a failed step handed back.

// The kernel's struct sigaction for x86-64 and arm64 (no restorer is needed
// to set SIG_DFL).
struct KernelSigaction {
  __sighandler_t handler;
  unsigned long flags;
  void* restorer;
  std::uint64_t mask;
};

// The kernel's struct rlimit64, as prlimit64 takes it.
struct KernelLimit {
  std::uint64_t soft;
  std::uint64_t hard;
};

struct LimitSetting {
  int resource;
  KernelLimit value;
};

// Everything the child reads, prepared by the parent: the child allocates
// nothing and calls nothing but the kernel.
struct ChildSetup {
  char* const* candidates;  // the paths to try in turn, null-terminated
  bool searched;            // found through PATH: go on past a missing or denied one
  char* const* argv;
  char** shell_argv;  // for ENOEXEC: /bin/sh, the candidate, the arguments
  char* const* envp;
  const char* working_directory;  // null: the caller's
  const LimitSetting* limits;
  std::size_t limit_count;
  bool set_niceness;
  int niceness;
  int standard[3];  // what becomes 0, 1 and 2, each at 3 or above
  bool own_process_group;
  std::uint64_t reset;  // bit n-1: set signal n to its default
  int error = 0;        // written by the child when a step fails
};

// Runs on the borrowed stack, sharing the caller's memory while it waits:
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
  long done = 0;
  if (setup->own_process_group) done = ::syscall(SYS_setpgid, 0, 0);
  // The sources sit at 3 or above, so no target is overwritten early.
  for (int target = 0; target < 3 && done >= 0; ++target)
    done = ::syscall(SYS_dup3, setup->standard[target], target, 0);
  if (done >= 0 && setup->working_directory) done = ::syscall(SYS_chdir, setup->working_directory);
  // Asio's sockets are not close-on-exec: the child must not keep the
  // caller's connections (or anything else) open.
  if (done >= 0) done = ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0);
  for (std::size_t i = 0; i < setup->limit_count && done >= 0; ++i)
    done = ::syscall(SYS_prlimit64, 0, setup->limits[i].resource, &setup->limits[i].value, nullptr);
  if (done >= 0 && setup->set_niceness)
    done = ::syscall(SYS_setpriority, PRIO_PROCESS, 0, setup->niceness);
  const std::uint64_t none = 0;
  if (done >= 0) done = ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  if (done < 0) {
    setup->error = errno ? errno : EINVAL;
    ::syscall(SYS_exit_group, 127);
  }
  // execvp's way: past a candidate that is missing or denied to the next,
  // EACCES in the end if one was denied.
  int error = ENOENT;
  bool denied = false;
  for (char* const* candidate = setup->candidates; *candidate; ++candidate) {
    ::syscall(SYS_execve, *candidate, setup->argv, setup->envp);
    error = errno;
    if (error == ENOEXEC) {
      // A file of no known format runs as a shell script.
      setup->shell_argv[1] = *candidate;
      ::syscall(SYS_execve, setup->shell_argv[0], setup->shell_argv, setup->envp);
      break;
    }
    if (!setup->searched) break;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      break;
    }
  }
  if (denied && (error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV ||
                 error == ETIMEDOUT))
    error = EACCES;
  setup->error = error;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// The signals with a handler or ignored, from /proc/self/status (SigCgt,
// SigIgn): one read instead of 64 sigaction calls. SIGPIPE always.
std::uint64_t read_signals_to_reset() {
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

// The last read of the dispositions and when it was made (steady clock, ns;
// 0: never or forgotten). Dispositions change at start-up, rarely after, and
// generating /proc/self/status cost a start a tenth of the server's own work
// for a run; a second's reuse makes that nothing under load. A handled signal
// missed meanwhile is reset by the exec anyway (only the moment between the
// child's unblocking and its exec sees the handler, with every descriptor of
// ours closed by then); an ignored one is what forget_signal_dispositions()
// is for.
std::atomic<std::uint64_t> cached_signals{0};
std::atomic<std::int64_t> signals_read_at{0};
constexpr std::int64_t kSignalsFresh = 1'000'000'000;

std::uint64_t signals_to_reset() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  const std::int64_t read_at = signals_read_at.load(std::memory_order_acquire);
  if (read_at != 0 && now - read_at < kSignalsFresh)
    return cached_signals.load(std::memory_order_relaxed);
  const std::uint64_t mask = read_signals_to_reset();
  cached_signals.store(mask, std::memory_order_relaxed);
  signals_read_at.store(now == 0 ? 1 : now, std::memory_order_release);
  return mask;
}

// /dev/null for reading or for writing, opened once for every child, above
// 0-2, close-on-exec. Returns the descriptor, or -1 with errno set.
int null_device(bool for_writing) {
  static std::atomic<int> opened[2] = {-1, -1};
  std::atomic<int>& slot = opened[for_writing ? 1 : 0];
  int fd = slot.load();
  if (fd >= 0) return fd;
  base::UniqueFd null = base::open("/dev/null", (for_writing ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  if (!null) return -1;
  if (const int error = lift_above_standard(null)) {
    errno = error;
    return -1;
  }
  // Another thread may have opened it meanwhile: keep theirs.
  if (slot.compare_exchange_strong(fd, null.get())) return null.release();
  return fd;
}

// One standard descriptor of the child, made from its Stream: `child_end` is
// what the child gets, `ours` the pipe end we keep, `held` a copy to close
// once the child has its own.
int open_stream(const Stream& stream, int target, int& child_end, base::UniqueFd& ours,
                base::UniqueFd& held) {
  const bool is_input = target == STDIN_FILENO;
  switch (stream.kind) {
    case Stream::Kind::kNull:
      child_end = null_device(!is_input);
      return child_end < 0 ? errno : 0;
    case Stream::Kind::kPipe: {
      Pipe pipe;
      if (const int error = make_pipe(pipe)) return error;
      held = std::move(is_input ? pipe.read : pipe.write);
      ours = std::move(is_input ? pipe.write : pipe.read);
      child_end = held.get();
      // Writing to the child must never hold the caller's thread.
      if (is_input) {
        const int flags = ::fcntl(ours.get(), F_GETFL);
        if (flags < 0 || ::fcntl(ours.get(), F_SETFL, flags | O_NONBLOCK) < 0) return errno;
      }
      return 0;
    }
    case Stream::Kind::kDescriptor:
      if (stream.fd < 0) return EBADF;
      child_end = stream.fd;
      if (stream.fd > STDERR_FILENO) return 0;
      // A copy above 0-2, which the child's dup3 cannot overwrite early.
      held.reset(::fcntl(stream.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      child_end = held.get();
      return held ? 0 : errno;
  }
  return EINVAL;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The paths execvp would try for `command`, in its order: the command itself
// when it holds "/", else the command in each directory of PATH (glibc's
// default without one; an empty entry is the working directory).
std::vector<std::string> candidates_for(const std::string& command) {
  if (command.find('/') != std::string::npos) return {command};
  const char* path = std::getenv("PATH");
  std::string_view directories = path ? path : "/bin:/usr/bin";
  std::vector<std::string> found;
  for (;;) {
    const std::size_t colon = directories.find(':');
    const std::string_view directory = directories.substr(0, colon);
    found.push_back(directory.empty() ? command : std::string(directory) + "/" + command);
    if (colon == std::string_view::npos) break;
    directories.remove_prefix(colon + 1);
  }
  return found;
}

// Our environment with `added` in place of the variables of the same names.
std::vector<char*> environment_with(std::span<const Variable> added,
                                    std::vector<std::string>& storage) {
  std::vector<char*> envp;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced =
        std::any_of(added.begin(), added.end(), [&](const Variable& v) { return v.name == name; });
    if (!replaced) envp.push_back(*entry);
  }
  storage.reserve(added.size());
  for (const Variable& variable : added) {
    storage.push_back(variable.name + "=" + variable.value);
    envp.push_back(storage.back().data());
  }
  envp.push_back(nullptr);
  return envp;
}

// The limits to set, in the kernel's terms.
std::vector<LimitSetting> limit_settings(const Limits& limits) {
  std::vector<LimitSetting> settings;
  const auto add = [&](int resource, const std::optional<std::uint64_t>& value) {
    if (value) settings.push_back({resource, {*value, *value}});
  };
  add(RLIMIT_AS, limits.address_space);
  add(RLIMIT_CPU, limits.cpu_seconds);
  add(RLIMIT_NOFILE, limits.open_files);
  add(RLIMIT_FSIZE, limits.file_size);
  return settings;
}

constexpr std::size_t kChildStack = 64 * 1024;

// Clones the child onto the thread's stack and waits for its exec. Returns 0
// with `pid` and `pidfd` set, or the errno value of what failed.
int clone_child(ChildSetup& setup, pid_t& pid, base::UniqueFd& pidfd) {
  // One stack per thread that starts children: the thread waits for each
  // child's exec before it can start the next one.
  thread_local std::unique_ptr<char[]> stack;
  if (!stack) stack = std::make_unique<char[]>(kChildStack);
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // The stack grows down from its (16-byte aligned) end.
  char* top = stack.get() + kChildStack;
  top -= reinterpret_cast<std::uintptr_t>(top) % 16;
  // The kernel hands back the child's pidfd as it creates it (Linux 5.2).
  int child_pidfd = -1;
  const int child = ::clone(child_main, top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &setup,
                            &child_pidfd);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) return clone_error;
  if (setup.error != 0) {
    // The child has ended (CLONE_VFORK held us until then): reap it.
    ::close(child_pidfd);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return setup.error;
  }
  pid = child;
  pidfd.reset(child_pidfd);
  return 0;
}

}  // namespace

void forget_signal_dispositions() { signals_read_at.store(0, std::memory_order_release); }

Started start(const Options& options) {
  const auto failed = [&](int error) {
    Started none;
    none.error = error;
    return none;
  };

  // Every text the kernel reads ends at its first NUL byte.
  const auto bad_variable = [](const Variable& v) {
    return v.name.empty() || v.name.find('=') != std::string::npos || has_nul(v.name) ||
           has_nul(v.value);
  };
  if (has_nul(options.command) || has_nul(options.working_directory) ||
      std::any_of(options.args.begin(), options.args.end(), has_nul) ||
      std::any_of(options.environment.begin(), options.environment.end(), bad_variable))
    return failed(EINVAL);
  const std::string command(options.command);
  if (command.empty()) return failed(ENOENT);

  // Everything the child reads, before the clone.
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 1);
  if (options.args.empty()) argv.push_back(const_cast<char*>(command.c_str()));
  for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  static char shell[] = "/bin/sh";
  std::vector<char*> shell_argv{shell, nullptr};
  shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end());
  std::vector<std::string> candidates = candidates_for(command);
  std::vector<char*> candidate_pointers;
  for (std::string& candidate : candidates) candidate_pointers.push_back(candidate.data());
  candidate_pointers.push_back(nullptr);
  std::vector<std::string> added;
  const std::vector<char*> envp = options.environment.empty()
                                      ? std::vector<char*>{}
                                      : environment_with(options.environment, added);
  const std::string working_directory(options.working_directory);
  const std::vector<LimitSetting> limits = limit_settings(options.limits);

  // The standard streams.
  const std::array<const Stream*, 3> streams{&options.input, &options.output, &options.error};
  std::array<base::UniqueFd, 3> ours;  // the pipe ends we keep
  std::array<base::UniqueFd, 3> held;  // the child's pipe ends and copies: ours to close
  std::array<int, 3> standard{};
  for (int target = 0; target < 3; ++target) {
    if (const int error =
            open_stream(*streams[target], target, standard[target], ours[target], held[target]))
      return failed(error);
  }

  // A nice value at or above ours is set from here once the program runs:
  // set before the exec, it slowed the exec itself (which holds us), and on
  // one busy CPU a child that ran its exec at nice 10 then waited for the
  // CPU for seconds (each child ending ahead of the scheduler's average held
  // that average back). A lower one needs privilege and fails the start if
  // refused, so the child sets it.
  bool nice_after_exec = false;
  if (options.niceness) {
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    nice_after_exec = errno == 0 && *options.niceness >= current;
  }
  ChildSetup setup{candidate_pointers.data(),
                   command.find('/') == std::string::npos,
                   argv.data(),
                   shell_argv.data(),
                   envp.empty() ? environ : envp.data(),
                   working_directory.empty() ? nullptr : working_directory.c_str(),
                   limits.data(),
                   limits.size(),
                   options.niceness.has_value() && !nice_after_exec,
                   options.niceness.value_or(0),
                   {standard[0], standard[1], standard[2]},
                   options.own_process_group,
                   signals_to_reset()};
  pid_t pid = -1;
  base::UniqueFd pidfd;
  if (const int error = clone_child(setup, pid, pidfd)) return failed(error);
  // Raising needs no privilege, and our unreaped child keeps its pid. The
  // whole group of a child that leads one: a process it started already is
  // in it too.
  if (nice_after_exec)
    ::setpriority(options.own_process_group ? PRIO_PGRP : PRIO_PROCESS, static_cast<id_t>(pid),
                  *options.niceness);
  // `held` closes the child's ends as it goes: the child has its own copies.
  return Started{
      0, Child(pid), std::move(pidfd), std::move(ours[0]), std::move(ours[1]), std::move(ours[2])};
}

}  // namespace process
