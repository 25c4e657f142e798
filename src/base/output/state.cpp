/*
 * Moves appended text to the descriptor and lets waiting tasks in as room returns. While the
 * writer thread is idle, text appended on the deferring loop goes to one posted flush_turn(), and
 * what that cannot write is left to the writer. Bytes that leave the buffer make room, so
 * admit_waiters() is posted to append the text of tasks suspended in wait_for_room().
 */
#include "base/output/state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace base {

namespace asio = boost::asio;

void Output::State::append(std::string_view text) {
  if (text.empty()) return;
  buffer.append(text);
  if (writer == Writer::kDozing && buffer.pending.size() >= kOutputDozeBytes)
    wake_writer.notify_one();
  // A writer busy writing (or dozing) takes what was appended meanwhile
  // without a wake-up.
  if (writer != Writer::kIdle || wake_posted) return;
  if (deferring_loop && deferring_loop->get_executor().running_in_this_thread()) {
    wake_posted = true;
    asio::post(*deferring_loop, [state = self.lock()] { state->flush_turn(); });
    return;
  }
  wake_writer.notify_one();
}

bool Output::State::nobody_waits_before(Kind kind) const noexcept {
  return waiting_log == 0 && (kind == Kind::kLog || waiting_bulk == 0);
}

void Output::State::post_admit_waiters() {
  if (waiting_log + waiting_bulk == 0) return;
  if (auto state = self.lock()) asio::post(waiting_loop, [state] { state->admit_waiters(); });
}

void Output::State::flush_turn() {
  std::lock_guard lock(mutex);
  wake_posted = false;
  if (buffer.pending.empty()) return;
  // A writer in kWriting may hold an older batch outside the buffer; writing here meanwhile could
  // put newer text before it.
  if (loop_fd.usable() && writer != Writer::kWriting) {
    const ssize_t n = loop_fd.write_some(buffer.pending.data(), buffer.pending.size());
    if (n > 0) {
      buffer.pending.erase(0, static_cast<std::size_t>(n));
      buffer.done(static_cast<std::size_t>(n), false);
      if (buffer.in_flight == 0) drained.notify_all();
      post_admit_waiters();
    }
    if (buffer.pending.empty()) return;
  }
  // A dozing or writing writer looks at the buffer again before it goes idle, so only an idle one
  // needs waking.
  if (writer == Writer::kIdle) wake_writer.notify_one();
}

void Output::State::admit_waiters() {
  std::lock_guard lock(mutex);
  // Each waiter let in appends at once, so the next is measured against the new total: with a
  // bound of 100 and 60 in flight, log lines of 30 and 20 give 90, then 110, and the second stays
  // queued.
  room.admit([this](std::size_t size, Kind kind) { return buffer.fits(size, kind); });
}

asio::awaitable<void> Output::State::wait_for_room(std::string text, Kind kind) {
  const auto executor = co_await asio::this_coro::executor;
  std::size_t& count = kind == Kind::kLog ? waiting_log : waiting_bulk;
  // WaitingCount under the mutex, where newcomers on any thread see it, until let
  // in, or however else the wait ends.
  struct WaitingCount {
    State& state;
    std::size_t& count;
    bool counted = true;
    ~WaitingCount() {
      // Once let in, the count is already lowered; this path serves a wait that ended otherwise,
      // such as by cancellation.
      if (!counted) return;
      std::lock_guard lock(state.mutex);
      --count;
    }
  };
  {
    std::lock_guard lock(mutex);
    ++count;
    waiting_loop = executor;
  }
  WaitingCount counted{*this, count};
  // Runs in admit_waiters(), with the mutex held.
  wait::WaiterList::OnWake admit = [this, &text, &counted] {
    append(text);
    --counted.count;
    counted.counted = false;
  };
  // Room may have come between the failed try and now: look again.
  asio::post(executor, [state = self.lock()] { state->admit_waiters(); });
  // The callback refers to locals of this coroutine, which stay alive while it is suspended here.
  auto [ec] =
      co_await room.async_wait(kind, text.size(), admit, asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace base
