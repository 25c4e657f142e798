// The process's standard output and standard error, written by a thread of
// their own so that a reader who stops reading (a paused pipe, a terminal on
// hold, a busy log shipper) never holds the event loop. Each stream has a
// bounded buffer; what goes in comes out whole and in the order it went in.
// Bulk text (a strategy's echoed output) may fill three quarters of the bound,
// log lines the whole of it; a task that finds no room waits for it (co_await)
// while the thread serves everyone else.
//
//   co_await base::standard_output().write(line + "\n", base::Output::Kind::kBulk);
//   base::standard_output().write_now("ready\n");  // outside the event loop
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace base {

class Output {
 public:
  enum class Kind { kBulk, kLog };

  static constexpr std::size_t kDefaultCapacity = 1024 * 1024;

  // Writes to `fd` (which stays open and keeps its flags) from a thread of its own.
  explicit Output(int fd, std::size_t capacity = kDefaultCapacity);
  // Waits a moment for what is buffered, then leaves the thread to the
  // process's end if the reader is still stuck.
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Appends `text` when there is room for its kind now and no writer of its
  // kind (or of log lines) waits for room; false (nothing appended)
  // otherwise. A text larger than the bound fits an empty buffer. Any thread:
  // it reads only what the mutex guards.
  bool try_write(std::string_view text, Kind kind);

  // Appends `text` as soon as there is room for its kind. Waits without
  // blocking the thread; waiting writers are served first come, first served,
  // log writers before bulk ones. All the tasks that wait must be on one
  // io_context. The wait is cancellable per operation (Asio cancellation
  // slots): it then appends nothing and throws system_error(operation_aborted).
  boost::asio::awaitable<void> write(std::string text, Kind kind);

  // Appends `text` whatever the room: for the few lines written outside the
  // event loop (start, stop, fatal errors).
  void write_now(std::string_view text);

  // Text appended on `loop`'s thread goes out once the handlers ready to run
  // there have run: written by the loop itself where that cannot block (a
  // socket, /dev/null, or a pipe or terminal with room), else by the writer,
  // woken once for the turn. Text appended elsewhere wakes the writer at once.
  // nullptr: no loop (any more).
  void write_from_loop(boost::asio::io_context* loop);

  // Blocks until everything appended so far is written, or `timeout` passes;
  // true when all was written. For exit paths only, never on the event loop.
  bool flush(std::chrono::milliseconds timeout);

  // Bytes appended and not yet written.
  std::size_t pending() const;
  // Bytes that could not be written (the reader went away); they are dropped
  // so that nobody waits for a reader that will never come back.
  std::uint64_t dropped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread writer_;
};

// The process's standard output and standard error (created on first use).
Output& standard_output();
Output& standard_error();

}  // namespace base
