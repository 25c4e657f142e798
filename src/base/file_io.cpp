/*
 * Wraps the POSIX file calls so that a signal arriving midway does not show up as a failure. The
 * thin wrappers repeat a call on EINTR and leave other errors in errno; read_file, write_all and
 * pread_exact loop until the whole transfer is done or has failed.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.hpp"

namespace base {

UniqueFd open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

ssize_t read(int fd, void* into, std::size_t size) {
  ssize_t got;
  do {
    got = ::read(fd, into, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

ssize_t pread(int fd, void* into, std::size_t size, off_t offset) {
  ssize_t got;
  do {
    got = ::pread(fd, into, size, offset);
  } while (got < 0 && errno == EINTR);
  return got;
}

std::optional<std::string> read_file(const std::string& path) {
  UniqueFd file = open(path, O_RDONLY | O_CLOEXEC);
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(file.get(), buffer, sizeof buffer);
    if (got == 0) return text;
    if (got < 0) {
      const int error = errno;  // closing must not change what errno says
      file.reset();
      errno = error;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

bool write_all(int fd, std::string_view text) {
  // One write may take only part of the text, so what was taken is cut from the front and the rest
  // is tried again.
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote > 0) {
      text.remove_prefix(static_cast<std::size_t>(wrote));
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor handed over non-blocking: wait for room here.
      pollfd ready{fd, POLLOUT, 0};
      // The timeout of -1 waits without limit. An interrupted wait simply goes back to the write.
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

void pread_exact(int fd, void* into, std::size_t size, off_t offset) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    // A short read moves all three values on: 100 bytes wanted at offset 50 with 60 read leaves 40
    // at offset 110.
    const ssize_t got = pread(fd, at, size, offset);
    if (got < 0) throw_read_error(errno);
    if (got == 0) throw_unexpected_end_of_file();
    at += got;
    offset += got;
    size -= static_cast<std::size_t>(got);
  }
}

void throw_read_error(int error) {
  throw errors::IOError(std::string("Error reading file: ") + std::strerror(error));
}

void throw_unexpected_end_of_file() {
  throw errors::IOError("Error reading file: unexpected end of file");
}

}  // namespace base
