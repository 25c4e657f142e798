// System calls on files and pipes that a signal may interrupt, retried until
// they complete, the one loop that reads an exact byte range of a file and
// the one that writes a whole text.
//
//   base::UniqueFd file = base::open(path, O_RDONLY | O_CLOEXEC);
//   if (!file) return errno;
//   base::pread_exact(file.get(), buffer, size, 0);  // or errors::IOError
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace base {

// open(2), retried on EINTR. An empty owner when it fails, errno saying why.
UniqueFd open(const std::string& path, int flags, mode_t mode = 0);

// read(2) and pread(2), retried on EINTR: the byte count, 0 at the end of the
// file, or -1 with errno set.
ssize_t read(int fd, void* into, std::size_t size);
ssize_t pread(int fd, void* into, std::size_t size, off_t offset);

// The whole content of the file at `path`, read with the calls above.
// Nothing when it cannot be opened or read, errno then saying why. It blocks:
// for start-up and helper processes, not for the event loop.
std::optional<std::string> read_file(const std::string& path);

// Writes all of `text`, however many writes that takes, retried on EINTR; on
// a non-blocking descriptor it waits for room (poll). It blocks: for threads
// and processes of their own, never the event loop. False when a write fails
// (errno says why) or writes nothing.
bool write_all(int fd, std::string_view text);

// Reads exactly `size` bytes at `offset`, however many reads that takes.
// Throws errors::IOError "Error reading file: unexpected end of file" when the
// file ends first, and "Error reading file: <strerror>" when a read fails.
void pread_exact(int fd, void* into, std::size_t size, off_t offset);

// Throws errors::IOError "Error reading file: <strerror of error>".
[[noreturn]] void throw_read_error(int error);

// Throws errors::IOError "Error reading file: unexpected end of file", for a
// file that ends before the range its reader was told it holds.
[[noreturn]] void throw_unexpected_end_of_file();

}  // namespace base
