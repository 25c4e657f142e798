// Everything one child needs while it runs, in one place: its pid and exit
// status, the pidfd that tells of its exit, its output pipe with the line
// buffer, and its error pipe with the incomplete line being copied out. Shared
// by the ChildProcess, the coroutine copying the standard error and, when the
// ChildProcess goes first, the background reaper. Nothing here suspends: the
// coroutines in process.cpp wait, these calls act on what is there now.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "app/detail/line_buffer.hpp"
#include "base/unique_fd.hpp"
#include "base/wait/event.hpp"

namespace process {
struct Started;
}

namespace app::detail {

// What one non-blocking read(2) found; `failed` leaves errno set.
enum class ReadResult { kData, kEnd, kWouldBlock, kFailed };

// One of the child's descriptors, read directly and put in the io_context's
// epoll set only once it is waited for: a run whose child has ended by the
// time it is looked at (the usual case when both share one CPU) costs no
// registration and no removal, and its exit wakes no epoll.
class Watched {
 public:
  using Descriptor = boost::asio::posix::stream_descriptor;

  explicit Watched(const boost::asio::any_io_executor& ex) : descriptor_(ex) {}
  void adopt(base::UniqueFd fd) noexcept {
    handle_ = fd.get();
    fd_ = std::move(fd);
  }
  int native_handle() const noexcept { return handle_; }
  bool is_open() const noexcept { return handle_ >= 0; }
  // The descriptor to wait on, registered now if not yet. Throws
  // errors::IOError when the io_context cannot watch it.
  Descriptor& for_wait();
  void close() noexcept;

 private:
  int handle_ = -1;
  base::UniqueFd fd_;  // owns it until the first wait, then descriptor_ does
  Descriptor descriptor_;
};

struct ChildState {
  using Descriptor = boost::asio::posix::stream_descriptor;

  explicit ChildState(const boost::asio::any_io_executor& ex);
  ~ChildState();
  ChildState(const ChildState&) = delete;
  ChildState& operator=(const ChildState&) = delete;
  // Children of this process being started, running or not yet let go (the
  // loop's thread only).
  static std::size_t alive() noexcept;

  // Takes over the child and its descriptors; throws the start error for
  // `command` when the io_context cannot watch a descriptor (the child is then
  // killed with `spawned`).
  void adopt(process::Started& spawned, const std::string& command);

  // Collects the exit if the child has ended, without waiting. Throws
  // errors::RuntimeError "waitid: <strerror>".
  bool try_collect();

  // Reads once from the output pipe into the line buffer, at most `limit`
  // bytes; `got` receives the count. A failing read throws errors::IOError.
  ReadResult read_output(std::size_t& got, std::size_t limit = SIZE_MAX);

  // Takes what is in the output pipe now and ends the output there.
  void read_remaining_output();

  // Reads once from the output pipe and drops what it read.
  ReadResult discard_output();

  // Reads once from the error pipe onto `error_pending`, at most `limit` bytes.
  ReadResult read_error(std::size_t& got, std::size_t limit = SIZE_MAX);
  // Bytes in the error pipe right now.
  std::size_t error_bytes_waiting();

  // Closes the error pipe without copying what is left (failure paths).
  void close_error() noexcept;
  void close_output() noexcept;
  void close_pipes() noexcept;

  boost::asio::any_io_executor executor;
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;  // the exit code, or minus the signal number
  Watched pidfd;   // readable once the child has exited
  Watched out;
  LineBuffer lines;
  bool output_ended = false;
  int reads_since_wait = 0;  // reads that found data since the last wait for the pipe
  Watched err;
  std::string error_pending;  // read from the error pipe, not passed on yet
  // Where the error lines go; waiting there stops the copying (flow control).
  std::function<boost::asio::awaitable<void>(std::string)> error_sink;
  base::Event stop_copying;           // the exit is collected: copy what is there, then stop
  base::Event error_done;             // the copier has ended and closed the pipe
  bool error_copier_waiting = false;  // the copier waits for the pipe, no line in hand
  bool error_taken_over = false;      // finish_error_output did the copier's last part
};

}  // namespace app::detail
