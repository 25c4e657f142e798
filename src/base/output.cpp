// The public face of an Output: its parts are in output/ (the buffer's
// policy, the writers waiting for room, the writer thread, the loop's own
// non-blocking writes), and what they share in output/state.hpp.
#include "base/output.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <cstdlib>
#include <mutex>

#include "base/output/state.hpp"

namespace base {

namespace asio = boost::asio;

Output::Output(int fd, std::size_t capacity) : state_(std::make_shared<State>(fd, capacity)) {
  state_->self = state_;
  // Signals are for the event loop's thread, never for the writer.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  writer_ = std::thread([state = state_] { state->run_writer(); });
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Output::~Output() {
  const bool written = flush(std::chrono::seconds(1));
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    state_->wake_writer.notify_one();
  }
  // A writer stuck on a reader that never reads is left to the process's end.
  if (written)
    writer_.join();
  else
    writer_.detach();
}

bool Output::try_write(std::string_view text, Kind kind) {
  std::lock_guard lock(state_->mutex);
  // First come, first served: nobody passes a writer of the same kind that waits.
  if (!state_->nobody_waits_before(kind) || !state_->buffer.fits(text.size(), kind)) return false;
  state_->append(text);
  return true;
}

asio::awaitable<void> Output::write(std::string text, Kind kind) {
  if (try_write(text, kind)) co_return;
  // Named: g++ 12 may destroy a temporary of a co_await expression twice.
  std::shared_ptr<State> keep = state_;
  co_await keep->wait_for_room(std::move(text), kind);
}

void Output::write_now(std::string_view text) {
  std::lock_guard lock(state_->mutex);
  state_->append(text);
}

void Output::write_from_loop(asio::io_context* loop) {
  std::lock_guard lock(state_->mutex);
  state_->deferring_loop = loop;
}

bool Output::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // A wake-up deferred to the loop would not come while the loop waits here.
  if (state_->writer == State::Writer::kIdle && !state_->buffer.pending.empty())
    state_->wake_writer.notify_one();
  return state_->drained.wait_for(lock, timeout, [&] { return state_->buffer.in_flight == 0; });
}

std::size_t Output::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->buffer.in_flight;
}

std::uint64_t Output::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->buffer.dropped;
}

namespace {

// How long an ordinary exit waits for a slow reader before leaving anyway.
constexpr std::chrono::seconds kExitFlushTimeout{5};

// Never destroyed: tasks may still log while the process ends. What is
// buffered goes out at exit() (bounded in time), as stdio's buffers would.
template <int Fd>
Output& process_stream() {
  static Output& output = []() -> Output& {
    Output& created = *new Output(Fd);
    std::atexit([] { process_stream<Fd>().flush(kExitFlushTimeout); });
    return created;
  }();
  return output;
}

}  // namespace

Output& standard_output() { return process_stream<STDOUT_FILENO>(); }
Output& standard_error() { return process_stream<STDERR_FILENO>(); }

}  // namespace base
