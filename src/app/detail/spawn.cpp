#include "app/detail/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/detail/printable.hpp"
#include "base/errors.hpp"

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

void set_nonblocking(int fd, const std::string& command) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw_start_error(command, errno);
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
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  int rc = ::posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  if (!rc) rc = ::posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (!rc) rc = ::posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  // Asio's sockets are not close-on-exec: the child must not keep the
  // server's connections (or anything else) open.
  if (!rc) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Ignored signals (SIGPIPE, say) would stay ignored across exec.
  if (!rc) rc = ::posix_spawnattr_setsigdefault(&attributes, &all);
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

  Pipe in = make_pipe(command);
  Pipe out = make_pipe(command);
  Pipe err = make_pipe(command);

  pid_t pid = -1;
  const bool group = options.own_process_group;
  int rc = spawn_with(pid, command.c_str(), argv, in.read.get(), out.write.get(), err.write.get(),
                      group);
  if (rc == ENOEXEC) {
    // execvp runs a file of no known format as a shell script.
    static char shell[] = "/bin/sh";
    std::vector<char*> shell_argv{shell, const_cast<char*>(command.c_str())};
    shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end());
    if (spawn_with(pid, shell, shell_argv, in.read.get(), out.write.get(), err.write.get(),
                   group) == 0)
      rc = 0;
  }
  // The child has its own copies. Our end of its standard input goes too: a
  // strategy that reads its input to the end finishes instead of hanging.
  in.read.reset();
  in.write.reset();
  out.write.reset();
  err.write.reset();
  if (rc != 0) throw_start_error(command, rc);

  SpawnedChild child(pid);
  base::UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) throw_start_error(command, errno);
  set_nonblocking(out.read.get(), command);
  set_nonblocking(err.read.get(), command);
  return Spawned{std::move(child), std::move(pidfd), std::move(out.read), std::move(err.read)};
}

}  // namespace app::detail
