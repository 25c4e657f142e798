// The writer thread of an Output: the only place that blocks on the descriptor.
#include <unistd.h>

#include <cerrno>

#include "base/file_io.hpp"
#include "base/output/state.hpp"

namespace base {

namespace {

// A batch that grew for one huge line gives its memory back once written.
constexpr std::size_t kKeptBatchCapacity = 256 * 1024;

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
    const bool written = write_all(fd, batch);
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
