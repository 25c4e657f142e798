// The writer thread of an Output: the only place that blocks on the descriptor.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/output/state.hpp"

namespace base {

namespace {

// A batch that grew for one huge line gives its memory back once written.
constexpr std::size_t kKeptBatchCapacity = 256 * 1024;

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

}  // namespace

void Output::State::run_writer() {
  std::string batch;
  std::unique_lock lock(mutex);
  bool wrote = false;
  for (;;) {
    if (wrote && !stop) {
      writer = Writer::kDozing;
      wake_writer.wait_for(lock, kOutputDoze,
                           [&] { return stop || buffer.pending.size() >= kOutputDozeBytes; });
      writer = Writer::kWriting;
    }
    if (buffer.pending.empty()) {
      writer = Writer::kIdle;
      wake_writer.wait(lock, [&] { return stop || !buffer.pending.empty(); });
      writer = Writer::kWriting;
    }
    if (buffer.pending.empty()) break;  // stopping, and everything is written
    batch.swap(buffer.pending);
    lock.unlock();
    const bool written = write_all(fd, batch.data(), batch.size());
    lock.lock();
    buffer.done(batch.size(), !written);
    batch.clear();
    if (batch.capacity() > kKeptBatchCapacity) std::string().swap(batch);
    wrote = true;
    drained.notify_all();
    post_admit_waiters();
  }
}

}  // namespace base
