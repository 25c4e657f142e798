// The event loop's own way to a standard stream: a descriptor it may write to
// without ever blocking, or none when there is no such way (a regular file may
// wait on the disk). Used on the event loop only.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace base::detail {

class LoopDescriptor {
 public:
  // A pipe or terminal is reopened through /proc as a description of its own
  // with O_NONBLOCK, since setting the flag on the inherited one would change
  // it for the shell or supervisor that shares it. A socket is written with
  // send(MSG_DONTWAIT), which needs no flag at all.
  explicit LoopDescriptor(int fd);
  ~LoopDescriptor();
  LoopDescriptor(const LoopDescriptor&) = delete;
  LoopDescriptor& operator=(const LoopDescriptor&) = delete;

  bool usable() const noexcept { return fd_ >= 0; }
  // Writes what it can of `data` now; the count written, or -1 when the
  // descriptor failed (left to the writer thread to deal with).
  ssize_t write_some(const char* data, std::size_t size) const;

 private:
  int fd_ = -1;
  bool socket_ = false;
};

}  // namespace base::detail
