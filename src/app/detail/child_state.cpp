#include "app/detail/child_state.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "app/detail/spawn.hpp"
#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "process/child.hpp"

namespace app::detail {

namespace {

// Pipes hold 64 KiB by default: one read of this size usually empties one.
constexpr std::size_t kReadChunk = 64 * 1024;

// Every read lands here first, one buffer for the thread: a run then holds
// only the bytes of its unfinished line, not a pipe's worth each (64 runs
// would hold 4 MiB, and each run's allocation and release moved the heap's
// end twice).
char* read_scratch() {
  thread_local const std::unique_ptr<char[]> scratch(new char[kReadChunk]);
  return scratch.get();
}

std::string error_text(int error) { return std::strerror(error); }

ReadResult read_some(int fd, char* into, std::size_t size, std::size_t& got) {
  got = 0;
  const ssize_t n = base::read(fd, into, size);
  if (n > 0) {
    got = static_cast<std::size_t>(n);
    return ReadResult::kData;
  }
  if (n == 0) return ReadResult::kEnd;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::kWouldBlock;
  return ReadResult::kFailed;
}

// Bytes in a pipe right now, so that a final drain takes exactly what the
// writer had written and cannot be kept busy by a writer that goes on.
std::size_t bytes_in_pipe(int fd) {
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0) throw errors::IOError("ioctl: " + error_text(errno));
  return static_cast<std::size_t>(std::max(available, 0));
}

// Loop-thread only, as ChildStates are.
std::size_t children_alive = 0;

}  // namespace

ChildState::ChildState(const boost::asio::any_io_executor& ex)
    : executor(ex), pidfd(ex), out(ex), err(ex) {
  ++children_alive;
}

ChildState::~ChildState() { --children_alive; }

std::size_t ChildState::alive() noexcept { return children_alive; }

Watched::Descriptor& Watched::for_wait() {
  if (fd_) {
    boost::system::error_code ec;
    descriptor_.assign(fd_.get(), ec);
    if (ec) throw errors::IOError("epoll: " + ec.message());
    fd_.release();
  }
  return descriptor_;
}

void Watched::close() noexcept {
  handle_ = -1;
  fd_.reset();
  boost::system::error_code ignored;
  descriptor_.close(ignored);
}

void ChildState::adopt(process::Started& spawned, const std::string& command) {
  // Our reads of the pipes never wait: they follow readiness, or find the
  // end. The pidfd is never read: waitid does not wait.
  for (base::UniqueFd* pipe : {&spawned.out, &spawned.err}) {
    int on = 1;
    if (::ioctl(pipe->get(), FIONBIO, &on) != 0) throw_start_error(command, errno);
  }
  pidfd.adopt(std::move(spawned.pidfd));
  out.adopt(std::move(spawned.out));
  err.adopt(std::move(spawned.err));
  pid = spawned.child.release();
}

bool ChildState::try_collect() {
  if (reaped) return true;
  const process::Reaped found = process::try_reap(pidfd.native_handle());
  if (found.error) throw errors::RuntimeError("waitid: " + error_text(found.error));
  if (!found.status) return false;
  reaped = true;
  status = *found.status;
  return true;
}

ReadResult ChildState::read_output(std::size_t& got, std::size_t limit) {
  char* into = read_scratch();
  const ReadResult result = read_some(out.native_handle(), into, std::min(limit, kReadChunk), got);
  if (result == ReadResult::kFailed) throw errors::IOError("read: " + error_text(errno));
  lines.append(into, got);
  if (result == ReadResult::kData) ++reads_since_wait;
  return result;
}

void ChildState::read_remaining_output() {
  for (std::size_t left = bytes_in_pipe(out.native_handle()); left > 0;) {
    std::size_t got = 0;
    if (read_output(got, left) != ReadResult::kData) break;
    left -= std::min(got, left);
  }
  output_ended = true;
}

ReadResult ChildState::discard_output() {
  std::size_t got = 0;
  return read_some(out.native_handle(), read_scratch(), kReadChunk, got);
}

ReadResult ChildState::read_error(std::size_t& got, std::size_t limit) {
  char* chunk = read_scratch();
  const ReadResult result = read_some(err.native_handle(), chunk, std::min(limit, kReadChunk), got);
  if (result == ReadResult::kData) error_pending.append(chunk, got);
  return result;
}

std::size_t ChildState::error_bytes_waiting() { return bytes_in_pipe(err.native_handle()); }

void ChildState::close_error() noexcept { err.close(); }

void ChildState::close_output() noexcept { out.close(); }

void ChildState::close_pipes() noexcept {
  close_output();
  close_error();
}

}  // namespace app::detail
