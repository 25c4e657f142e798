/*
 * Chooses at construction how the loop may write to a descriptor, by its type, and leaves fd_ at
 * -1 for other types or when a system call fails. write_some() relies on that choice: send() is
 * told per call not to wait, while a reopened pipe or terminal carries O_NONBLOCK itself.
 */
#include "base/output/loop_descriptor.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace base::detail {

LoopDescriptor::LoopDescriptor(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  if (S_ISSOCK(info.st_mode)) {
    socket_ = true;
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  } else if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3)) {  // /dev/null
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
}

LoopDescriptor::~LoopDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t LoopDescriptor::write_some(const char* data, std::size_t size) const {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = socket_ ? ::send(fd_, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : ::write(fd_, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full pipe is no failure: with 60 of 100 bytes taken the result is 60, with none taken 0.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return done > 0 ? static_cast<ssize_t>(done) : -1;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace base::detail
