#include "base/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace base {

namespace asio = boost::asio;

namespace {

// A batch that grew for one huge line gives its memory back once written.
constexpr std::size_t kKeptBatchCapacity = 256 * 1024;

// After writing a batch the writer looks again this much later by itself, so a
// steady stream of lines (an access log under load, a chatty strategy) costs
// the loop's thread no wake-up per line or per turn. A line waits at most this
// long; a dozing writer is woken early once this much text is waiting.
constexpr std::chrono::milliseconds kDoze{2};
constexpr std::size_t kDozeBytes = 64 * 1024;

// Writes all of `data`; false when the descriptor fails for good (the reader
// went away, the descriptor is closed). Blocking is fine: this runs on the
// writer's own thread.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The descriptor was handed to us non-blocking: wait for room here.
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

// How the event loop may write to `fd` itself without ever blocking: -1 when
// it may not (a regular file may wait on the disk), else the descriptor to
// write to. A pipe or terminal is reopened through /proc as a description of
// its own with O_NONBLOCK, since setting the flag on the inherited one would
// change it for the shell or supervisor that shares it. `socket` says to
// write with send(MSG_DONTWAIT) instead, which needs no flag at all.
int loop_descriptor(int fd, bool& socket) {
  socket = false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return -1;
  if (S_ISSOCK(info.st_mode)) {
    socket = true;
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3))  // /dev/null
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (!S_ISFIFO(info.st_mode) && !S_ISCHR(info.st_mode)) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// Writes what it can of `data` now; the count written, or -1 when the
// descriptor failed (left to the writer thread to deal with).
ssize_t write_without_waiting(int fd, bool socket, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = socket ? ::send(fd, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                             : ::write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return done > 0 ? static_cast<ssize_t>(done) : -1;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

struct Output::State {
  State(int fd, std::size_t capacity)
      : fd(fd), capacity(capacity), loop_fd(loop_descriptor(fd, loop_fd_is_socket)) {}
  ~State() {
    if (loop_fd >= 0) ::close(loop_fd);
  }

  struct Waiter {
    std::string text;
    asio::any_completion_handler<void()> handler;
  };

  // Whether `size` more bytes of `kind` fit now. Called with `mutex` held.
  bool fits(std::size_t size, Kind kind) const {
    const std::size_t limit = kind == Kind::log ? capacity : capacity / 4 * 3;
    return in_flight == 0 || in_flight + size <= limit;
  }

  // Called with `mutex` held.
  void append(std::string_view text) {
    if (text.empty()) return;
    pending.append(text);
    in_flight += text.size();
    if (writer_dozing && pending.size() >= kDozeBytes) wake_writer.notify_one();
    // A writer busy writing (or dozing) takes what was appended meanwhile
    // without a wake-up.
    if (!writer_idle || wake_posted) return;
    if (deferring_loop && deferring_loop->get_executor().running_in_this_thread()) {
      wake_posted = true;
      asio::post(*deferring_loop, [self = self_weak.lock()] { self->end_of_turn(); });
      return;
    }
    wake_writer.notify_one();
  }

  // On the loop, once per turn that appended text: writes it from here when
  // that cannot block and the writer holds nothing older, else (or for what
  // did not fit) wakes the writer.
  void end_of_turn() {
    std::lock_guard lock(mutex);
    wake_posted = false;
    if (pending.empty()) return;
    const bool writer_holds_nothing = writer_idle || writer_dozing;
    if (loop_fd >= 0 && writer_holds_nothing) {
      const ssize_t n = write_without_waiting(loop_fd, loop_fd_is_socket, pending.data(), pending.size());
      if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
        in_flight -= static_cast<std::size_t>(n);
        if (in_flight == 0) drained.notify_all();
        if (has_waiters) asio::post(loop, [self = self_weak.lock()] { self->serve_waiters(); });
      }
      if (pending.empty()) return;
    }
    if (writer_idle) wake_writer.notify_one();
  }

  std::deque<Waiter>& waiters_of(Kind kind) {
    return kind == Kind::log ? log_waiters : bulk_waiters;
  }

  // On the event loop: lets in the waiting writers that fit now, log writers
  // first, each kind in arrival order.
  void serve_waiters() {
    std::vector<asio::any_completion_handler<void()>> admitted;
    {
      std::lock_guard lock(mutex);
      for (Kind kind : {Kind::log, Kind::bulk}) {
        auto& queue = waiters_of(kind);
        while (!queue.empty() && fits(queue.front().text.size(), kind)) {
          append(queue.front().text);
          admitted.push_back(std::move(queue.front().handler));
          queue.pop_front();
        }
        // Bulk text never overtakes a log line that is still waiting.
        if (!queue.empty()) break;
      }
      has_waiters = !log_waiters.empty() || !bulk_waiters.empty();
    }
    for (auto& handler : admitted) asio::post(loop, std::move(handler));
  }

  // The writer thread: takes what was appended, writes it, tells the loop.
  void run_writer() {
    std::string batch;
    std::unique_lock lock(mutex);
    bool wrote = false;
    for (;;) {
      if (wrote && !stop) {
        writer_dozing = true;
        wake_writer.wait_for(lock, kDoze, [&] { return stop || pending.size() >= kDozeBytes; });
        writer_dozing = false;
      }
      if (pending.empty()) {
        writer_idle = true;
        wake_writer.wait(lock, [&] { return stop || !pending.empty(); });
        writer_idle = false;
      }
      if (pending.empty()) break;  // stopping, and everything is written
      batch.swap(pending);
      lock.unlock();
      const bool written = write_all(fd, batch.data(), batch.size());
      lock.lock();
      in_flight -= batch.size();
      if (!written) dropped += batch.size();
      batch.clear();
      if (batch.capacity() > kKeptBatchCapacity) std::string().swap(batch);
      wrote = true;
      drained.notify_all();
      if (has_waiters) {
        auto self = self_weak.lock();
        if (self) asio::post(loop, [self] { self->serve_waiters(); });
      }
    }
  }

  const int fd;
  const std::size_t capacity;
  bool loop_fd_is_socket = false;
  const int loop_fd;  // written from the loop, never blocking; -1: never
  std::weak_ptr<State> self_weak;

  mutable std::mutex mutex;
  std::condition_variable wake_writer;
  std::condition_variable drained;
  std::string pending;        // appended, not yet taken by the writer
  std::size_t in_flight = 0;  // appended and not yet written
  std::uint64_t dropped = 0;
  bool stop = false;
  bool writer_idle = false;  // waiting for text to write
  bool writer_dozing = false;  // looking again shortly by itself
  bool has_waiters = false;
  bool wake_posted = false;  // a deferred wake-up waits on the loop
  asio::io_context* deferring_loop = nullptr;
  asio::any_io_executor loop;  // where waiting writers live

  // Touched only on the event loop.
  std::deque<Waiter> log_waiters;
  std::deque<Waiter> bulk_waiters;
};

Output::Output(int fd, std::size_t capacity) : state_(std::make_shared<State>(fd, capacity)) {
  state_->self_weak = state_;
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
  auto& state = *state_;
  // First come, first served: nobody passes a writer of the same kind that waits.
  if (!state.waiters_of(kind).empty()) return false;
  if (kind == Kind::bulk && !state.log_waiters.empty()) return false;
  std::lock_guard lock(state.mutex);
  if (!state.fits(text.size(), kind)) return false;
  state.append(text);
  return true;
}

asio::awaitable<void> Output::write(std::string text, Kind kind) {
  if (try_write(text, kind)) co_return;
  // Named, and holding nothing with a destructor: g++ 12 may destroy a
  // temporary of a co_await expression twice.
  std::shared_ptr<State> keep = state_;
  State* state = keep.get();
  std::string* waiting_text = &text;
  auto enqueue = [state, kind, waiting_text](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    {
      std::lock_guard lock(state->mutex);
      state->loop = executor;
      state->has_waiters = true;
    }
    state->waiters_of(kind).push_back({std::move(*waiting_text), std::move(handler)});
    // Room may have come between the failed try and now: look again.
    asio::post(executor, [state] { state->serve_waiters(); });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(enqueue,
                                                                       asio::use_awaitable);
}

void Output::write_now(std::string_view text) {
  std::lock_guard lock(state_->mutex);
  state_->append(text);
}

void Output::defer_wakes_to(asio::io_context* loop) {
  std::lock_guard lock(state_->mutex);
  state_->deferring_loop = loop;
}

bool Output::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // A wake-up deferred to the loop would not come while the loop waits here.
  if (state_->writer_idle && !state_->pending.empty()) state_->wake_writer.notify_one();
  return state_->drained.wait_for(lock, timeout, [&] { return state_->in_flight == 0; });
}

std::size_t Output::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

std::uint64_t Output::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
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
