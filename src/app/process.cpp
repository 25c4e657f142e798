#include "app/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "app/detail/printable.hpp"
#include "base/errors.hpp"

extern char** environ;

namespace app {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Descriptor = asio::posix::stream_descriptor;

namespace {

// Pipes hold 64 KiB by default: one read of this size usually empties one.
constexpr std::size_t kReadChunk = 64 * 1024;

std::string error_text(int error) { return std::strerror(error); }

// Owns one descriptor until it is closed or handed on.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string start_error_text(const std::string& shown_command, const std::string& reason) {
  return "Error executing process: '" + shown_command + "': " + reason;
}

[[noreturn]] void throw_start_error(const std::string& command, int error) {
  switch (error) {
    case ENOENT:
      throw errors::FileNotFoundError(
          start_error_text(detail::printable(command), error_text(error)));
    case EACCES:
      throw errors::FileAccessDeniedError(
          start_error_text(detail::printable(command), error_text(error)));
    default:
      throw errors::IOError(start_error_text(command, error_text(error)));
  }
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Keeps a pipe end at 3 or above: were it 0, 1 or 2 (a server started with a
// standard stream closed), the child's dup2 onto 0, 1 and 2 could overwrite it
// before it is duplicated itself.
void lift_above_standard(UniqueFd& fd, const std::string& command) {
  if (fd.get() > STDERR_FILENO) return;
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) throw_start_error(command, errno);
  fd = UniqueFd(lifted);
}

Pipe make_pipe(const std::string& command) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_start_error(command, errno);
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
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
int spawn(pid_t& pid, const char* path, const std::vector<char*>& argv, int stdin_fd, int stdout_fd,
          int stderr_fd) {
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
  if (!rc)
    rc = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (!rc) rc = ::posix_spawnp(&pid, path, &actions, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Writes all of `data` to the server's standard error. Failures are dropped:
// a strategy's diagnostics must not break the server.
void write_to_stderr(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd ready{STDERR_FILENO, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else {
      return;
    }
  }
}

enum class ReadResult { data, end, would_block };

// One non-blocking read(2); `got` receives the byte count.
ReadResult read_some(int fd, char* into, std::size_t size, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return ReadResult::data;
    }
    if (n == 0) return ReadResult::end;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::would_block;
    throw errors::IOError("read: " + error_text(errno));
  }
}

// Bytes in a pipe right now, so that a final drain takes exactly what the
// writer had written and cannot be kept busy by a writer that goes on.
std::size_t bytes_in_pipe(int fd) {
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0) throw errors::IOError("ioctl: " + error_text(errno));
  return static_cast<std::size_t>(std::max(available, 0));
}

// The child's standard output as lines. Hand-written rather than
// asio::async_read_until over a streambuf: the final drain after the child's
// exit must read without waiting, and a grown buffer keeps a 10 MiB line to
// one copy per read, scanning each byte for "\n" once.
class LineBuffer {
 public:
  // Room for at least `size` more bytes at the returned address.
  char* prepare(std::size_t size) {
    if (capacity_ - end_ < size) make_room(size);
    return data_.get() + end_;
  }
  std::size_t room() const { return capacity_ - end_; }
  void commit(std::size_t size) { end_ += size; }

  std::optional<std::string> take_line() {
    const char* base = data_.get();
    const void* newline =
        scanned_ < end_ ? std::memchr(base + scanned_, '\n', end_ - scanned_) : nullptr;
    if (!newline) {
      scanned_ = end_;
      return std::nullopt;
    }
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(newline) - base);
    std::size_t line_end = at;
    if (line_end > begin_ && base[line_end - 1] == '\r') --line_end;
    std::string line(base + begin_, line_end - begin_);
    begin_ = scanned_ = at + 1;
    if (begin_ == end_) clear();
    return line;
  }

  // The bytes after the last line feed, as they are, if there are any.
  std::optional<std::string> take_rest() {
    if (begin_ == end_) return std::nullopt;
    std::string rest(data_.get() + begin_, end_ - begin_);
    clear();
    return rest;
  }

 private:
  void clear() {
    begin_ = end_ = scanned_ = 0;
    // A huge line should not pin its memory for the rest of the run.
    if (capacity_ > 16 * kReadChunk) {
      data_.reset();
      capacity_ = 0;
    }
  }

  void make_room(std::size_t size) {
    const std::size_t used = end_ - begin_;
    // Slide to the front only when that moves fewer bytes than it frees;
    // otherwise grow, doubling, so a long line costs amortised linear time.
    if (used + size <= capacity_ && used <= begin_) {
      std::memmove(data_.get(), data_.get() + begin_, used);
    } else {
      const std::size_t capacity = std::max(used + size, capacity_ * 2);
      std::unique_ptr<char[]> data(new char[capacity]);
      if (used) std::memcpy(data.get(), data_.get() + begin_, used);
      data_ = std::move(data);
      capacity_ = capacity;
    }
    scanned_ -= begin_;
    end_ = used;
    begin_ = 0;
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // [begin_, scanned_) holds no "\n"
};

}  // namespace

namespace detail {

// Everything a child needs, shared by the ChildProcess, the coroutine copying
// its standard error and, when the ChildProcess goes first, the reaper.
struct ChildState {
  explicit ChildState(const asio::any_io_executor& ex)
      : executor(ex), pidfd(ex), out(ex), err(ex) {}

  ChildState(const ChildState&) = delete;
  ChildState& operator=(const ChildState&) = delete;

  // Collects the exit if the child has ended, without waiting.
  bool try_collect() {
    if (reaped) return true;
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd.native_handle()), &info, WEXITED | WNOHANG) !=
           0) {
      if (errno != EINTR) throw errors::RuntimeError("waitid: " + error_text(errno));
    }
    if (info.si_pid == 0) return false;
    reaped = true;
    status = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    return true;
  }

  // Reads once from the child's standard output into the line buffer.
  ReadResult read_output(std::size_t& got, std::size_t limit = SIZE_MAX) {
    char* into = lines.prepare(std::min(limit, kReadChunk));
    const ReadResult result =
        read_some(out.native_handle(), into, std::min(limit, lines.room()), got);
    lines.commit(got);
    if (result == ReadResult::data) ++reads_since_wait;
    return result;
  }

  // Takes what is in the output pipe now and ends the output there.
  void read_remaining_output() {
    for (std::size_t left = bytes_in_pipe(out.native_handle()); left > 0;) {
      std::size_t got = 0;
      if (read_output(got, left) != ReadResult::data) break;
      left -= std::min(got, left);
    }
    output_ended = true;
  }

  // Copies one chunk of the child's standard error to ours, complete lines in
  // one write each time.
  ReadResult copy_error_chunk(std::size_t& got, std::size_t limit = kReadChunk) {
    char chunk[kReadChunk];
    const ReadResult result =
        read_some(err.native_handle(), chunk, std::min(limit, sizeof chunk), got);
    if (result != ReadResult::data) return result;
    error_pending.append(chunk, got);
    const std::size_t newline = error_pending.rfind('\n');
    if (newline != std::string::npos) {
      write_to_stderr(error_pending.data(), newline + 1);
      error_pending.erase(0, newline + 1);
    }
    if (error_pending.size() > kReadChunk) {  // one very long line: pass it on in pieces
      write_to_stderr(error_pending.data(), error_pending.size());
      error_pending.clear();
    }
    return result;
  }

  // Copies what is left in the error pipe, ends a last incomplete line, closes.
  void close_error() noexcept {
    if (!err.is_open()) return;
    try {
      for (std::size_t left = bytes_in_pipe(err.native_handle()); left > 0;) {
        std::size_t got = 0;
        if (copy_error_chunk(got, left) != ReadResult::data) break;
        left -= std::min(got, left);
      }
    } catch (...) {
    }
    if (!error_pending.empty()) {
      error_pending += '\n';
      write_to_stderr(error_pending.data(), error_pending.size());
      error_pending.clear();
    }
    boost::system::error_code ignored;
    err.close(ignored);
  }

  void close_pipes() noexcept {
    boost::system::error_code ignored;
    out.close(ignored);
    close_error();
  }

  asio::any_io_executor executor;
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  Descriptor pidfd;  // readable once the child has exited
  Descriptor out;
  LineBuffer lines;
  bool output_ended = false;
  int reads_since_wait = 0;  // reads that found data since the last wait for the pipe
  Descriptor err;
  std::string error_pending;  // an incomplete line of the child's standard error
};

}  // namespace detail

namespace {

using State = std::shared_ptr<detail::ChildState>;

// Lets other tasks run between two reads that found data, so a child writing
// without pause cannot keep the one thread to itself.
awaitable<void> yield_if_busy(detail::ChildState& state) {
  if (state.reads_since_wait > 0) co_await asio::post(state.executor, use_awaitable);
}

void throw_if_failed(const boost::system::error_code& ec) {
  if (ec) throw errors::IOError("read: " + ec.message());
}

awaitable<void> wait_for_output(detail::ChildState& state) {
  auto [ec] = co_await state.out.async_wait(Descriptor::wait_read, asio::as_tuple(use_awaitable));
  state.reads_since_wait = 0;
  throw_if_failed(ec);
}

// Waits until the output pipe is readable or the child has exited, whichever
// comes first; the other wait is cancelled. Waits consume nothing, so the
// cancelled one loses no data.
awaitable<void> wait_for_output_or_exit(detail::ChildState& state) {
  auto [order, output_ec, exit_ec] =
      co_await asio::experimental::make_parallel_group(
          state.out.async_wait(Descriptor::wait_read, asio::deferred),
          state.pidfd.async_wait(Descriptor::wait_read, asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), use_awaitable);
  state.reads_since_wait = 0;
  throw_if_failed(order[0] == 0 ? output_ec : exit_ec);
}

awaitable<std::optional<std::string>> read_line_of(State state) {
  for (;;) {
    if (auto line = state->lines.take_line()) co_return line;
    if (state->output_ended || !state->out.is_open()) co_return state->lines.take_rest();
    co_await yield_if_busy(*state);
    std::size_t got = 0;
    switch (state->read_output(got)) {
      case ReadResult::data:
        break;
      case ReadResult::end:
        state->output_ended = true;
        break;
      case ReadResult::would_block:
        co_await wait_for_output(*state);
        break;
    }
  }
}

awaitable<std::optional<std::string>> read_line_or_exit_of(State state) {
  for (;;) {
    if (auto line = state->lines.take_line()) co_return line;
    if (state->output_ended || !state->out.is_open()) co_return state->lines.take_rest();
    co_await yield_if_busy(*state);
    // Checked before every read, not only when the pipe is empty: a grandchild
    // that keeps writing must not hold us after the child has gone. And
    // checked after giving way: an exit reported while no wait was pending
    // would not wake the wait below.
    if (state->try_collect()) {
      state->read_remaining_output();
      continue;
    }
    std::size_t got = 0;
    switch (state->read_output(got)) {
      case ReadResult::data:
        break;
      case ReadResult::end:
        state->output_ended = true;
        break;
      case ReadResult::would_block:
        // Nothing gave way since the exit was checked, so an exit after the
        // check still wakes this wait.
        co_await wait_for_output_or_exit(*state);
        break;
    }
  }
}

awaitable<int> wait_of(State state) {
  try {
    while (!state->try_collect()) {
      auto [ec] =
          co_await state->pidfd.async_wait(Descriptor::wait_read, asio::as_tuple(use_awaitable));
      if (ec) throw errors::RuntimeError("wait: " + ec.message());
    }
  } catch (...) {
    state->close_pipes();
    throw;
  }
  state->close_pipes();
  co_return state->status;
}

awaitable<void> copy_error_output(State state) {
  while (state->err.is_open()) {
    ReadResult result;
    std::size_t got = 0;
    try {
      result = state->copy_error_chunk(got);
    } catch (...) {
      result = ReadResult::end;
    }
    if (result == ReadResult::data) {
      // Other tasks first, then the next chunk.
      co_await asio::post(state->executor, use_awaitable);
    } else if (result == ReadResult::end) {
      state->close_error();
    } else {
      auto [ec] =
          co_await state->err.async_wait(Descriptor::wait_read, asio::as_tuple(use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;  // closed by close_pipes
      if (ec) state->close_error();
    }
  }
}

ReadResult discard_some(int fd) {
  char discard[kReadChunk];
  std::size_t got = 0;
  return read_some(fd, discard, sizeof discard, got);
}

// Takes over a child whose ChildProcess went away before its exit was
// collected: keeps its output pipe empty (its error pipe has its own copier),
// waits for the exit without blocking, reaps it, closes everything. A failing
// output pipe is given up; only a failing wait for the exit ends it early.
awaitable<void> reap_in_background(State state) {
  boost::system::error_code ignored;
  for (;;) {
    try {
      while (state->out.is_open()) {
        const ReadResult result = discard_some(state->out.native_handle());
        if (result == ReadResult::would_block) break;
        if (result == ReadResult::end) state->out.close(ignored);
        if (result == ReadResult::data) co_await asio::post(state->executor, use_awaitable);
      }
    } catch (...) {
      state->out.close(ignored);
    }
    bool collected = false;
    try {
      collected = state->try_collect();
    } catch (...) {
      break;
    }
    if (collected) break;
    if (state->out.is_open()) {
      try {
        co_await wait_for_output_or_exit(*state);
      } catch (...) {
        state->out.close(ignored);
      }
    } else {
      auto [ec] =
          co_await state->pidfd.async_wait(Descriptor::wait_read, asio::as_tuple(use_awaitable));
      if (ec) break;
    }
  }
  state->close_pipes();
}

}  // namespace

ChildProcess::ChildProcess(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : state_(std::move(other.state_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  if (!state_) return;
  State state = std::move(state_);
  if (state->reaped) {
    state->close_pipes();
    return;
  }
  try {
    asio::co_spawn(state->executor, reap_in_background(state), asio::detached);
  } catch (...) {
    // Nothing left to wait with: the child is left to the end of the process.
    state->close_pipes();
  }
}

ChildProcess ChildProcess::start(asio::any_io_executor executor, const std::string& command,
                                 const std::vector<std::string>& args) {
  const auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (has_nul(command) || std::any_of(args.begin(), args.end(), has_nul)) {
    throw errors::RuntimeError(
        start_error_text(detail::printable(command), "String contains null byte"));
  }

  // Allocated before the spawn, so that little can fail once a child exists.
  auto state = std::make_shared<detail::ChildState>(executor);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  if (args.empty()) argv.push_back(const_cast<char*>(command.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  Pipe in = make_pipe(command);
  Pipe out = make_pipe(command);
  Pipe err = make_pipe(command);

  pid_t pid = -1;
  int rc = spawn(pid, command.c_str(), argv, in.read.get(), out.write.get(), err.write.get());
  if (rc == ENOEXEC) {
    // execvp runs a file of no known format as a shell script.
    static char shell[] = "/bin/sh";
    std::vector<char*> shell_argv{shell, const_cast<char*>(command.c_str())};
    shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end());
    if (spawn(pid, shell, shell_argv, in.read.get(), out.write.get(), err.write.get()) == 0) rc = 0;
  }
  // The child has its own copies. Our end of its standard input goes too: a
  // strategy that reads its input to the end finishes instead of hanging.
  in.read.reset();
  in.write.reset();
  out.write.reset();
  err.write.reset();
  if (rc != 0) throw_start_error(command, rc);

  // Until the ChildProcess owns the child, a failure must not leave it running
  // unreaped.
  struct Abandon {
    pid_t pid;
    bool armed = true;
    ~Abandon() {
      if (!armed) return;
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  } abandon{pid};

  UniqueFd pidfd(pidfd_open(pid));
  if (pidfd.get() < 0) throw_start_error(command, errno);
  set_nonblocking(out.read.get(), command);
  set_nonblocking(err.read.get(), command);

  const auto adopt = [&](Descriptor& descriptor, UniqueFd& fd) {
    boost::system::error_code ec;
    descriptor.assign(fd.get(), ec);
    if (ec) throw_start_error(command, ec.value());
    fd.release();
  };
  adopt(state->pidfd, pidfd);
  adopt(state->out, out.read);
  adopt(state->err, err.read);
  state->pid = pid;

  ChildProcess child(state);
  abandon.armed = false;
  asio::co_spawn(executor, copy_error_output(std::move(state)), asio::detached);
  return child;
}

pid_t ChildProcess::pid() const { return state_->pid; }

awaitable<std::optional<std::string>> ChildProcess::read_line() { return read_line_of(state_); }

awaitable<std::optional<std::string>> ChildProcess::read_line_or_exit() {
  return read_line_or_exit_of(state_);
}

bool ChildProcess::terminated() {
  if (state_->try_collect()) return true;
  if (::kill(state_->pid, 0) == 0) return false;
  if (errno == ESRCH) return true;
  throw errors::RuntimeError("kill: " + error_text(errno));
}

awaitable<int> ChildProcess::wait() { return wait_of(state_); }

void ChildProcess::terminate() {
  // Once reaped, the pid is free for reuse: never signal it then. Before
  // that, even a zombie keeps its pid, so kill() cannot reach another process.
  if (state_->reaped) return;
  if (::kill(state_->pid, SIGTERM) != 0) throw errors::RuntimeError("kill: " + error_text(errno));
}

}  // namespace app
