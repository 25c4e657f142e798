// What an Output's writers share: the event loop's tasks, the writer thread,
// and any thread that calls write_now(), try_write() or flush().
//
// Which thread may touch what:
//  - `mutex` guards every field from `buffer` to `waiting_loop`, on any thread;
//  - `room` and admit_waiters() belong to the loop whose tasks wait for room
//    (`waiting_loop`); wait_for_room() runs in such a task;
//  - flush_turn() runs on `deferring_loop`, posted there by append();
//  - run_writer() is the writer thread, and only it blocks on the descriptor;
//  - the rest is set at construction and only read afterwards.
//
// Not an asio channel: the bound is in bytes, with two kinds of text that
// each have a bound of their own, and the receiver is a thread that takes
// everything appended as one batch, besides text appended whatever the room.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/output.hpp"
#include "base/output/buffer.hpp"
#include "base/output/loop_descriptor.hpp"
#include "base/output/room_queue.hpp"

namespace base {

// After writing a batch the writer looks again this much later by itself, so a
// steady stream of lines (an access log under load, a chatty strategy) costs
// the loop's thread no wake-up per line or per turn. A line waits at most this
// long; a dozing writer is woken early once this much text is waiting.
inline constexpr std::chrono::milliseconds kOutputDoze{2};
inline constexpr std::size_t kOutputDozeBytes = 64 * 1024;

struct Output::State {
  enum class Writer { kWriting, kDozing, kIdle };

  State(int fd, std::size_t capacity) : fd(fd), loop_fd(fd), buffer(capacity) {}

  // Appends `text` and wakes whoever writes it. Mutex held.
  void append(std::string_view text);
  // Whether a newcomer of `kind` may append without passing a waiting writer.
  // Mutex held.
  bool nobody_waits_before(Kind kind) const noexcept;
  // Posts admit_waiters() to the loop if writers wait there. Mutex held.
  void post_admit_waiters();

  // On the deferring loop, once per turn that appended text: writes it from
  // there when that cannot block and the writer holds nothing older, else (or
  // for what did not fit) wakes the writer.
  void flush_turn();

  // On the waiting loop: lets in the writers that fit now.
  void admit_waiters();
  // In a task on the loop: waits until `text` is let in and appended.
  boost::asio::awaitable<void> wait_for_room(std::string text, Kind kind);

  // The writer thread: takes what was appended, writes it, tells the loop.
  void run_writer();

  const int fd;
  const detail::LoopDescriptor loop_fd;  // the loop's own, never blocking
  std::weak_ptr<State> self;

  mutable std::mutex mutex;
  std::condition_variable wake_writer;
  std::condition_variable drained;  // in_flight went down
  detail::OutputBuffer buffer;
  Writer writer = Writer::kWriting;
  bool stop = false;         // the Output goes: write what is left, then end
  bool wake_posted = false;  // an flush_turn() waits on the deferring loop
  boost::asio::io_context* deferring_loop = nullptr;
  std::size_t waiting_log = 0;  // tasks in `room`, per kind
  std::size_t waiting_bulk = 0;
  boost::asio::any_io_executor waiting_loop;  // where they wait

  detail::RoomQueue room;
};

}  // namespace base
