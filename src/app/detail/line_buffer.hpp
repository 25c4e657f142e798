// A child's output cut into lines, with no I/O of its own: the reader appends
// what it read and takes lines out.
//
//   lines.append(chunk, read(fd, chunk, sizeof chunk));
//   while (auto line = lines.take_line()) print(*line);
//   if (auto last = lines.take_rest()) print(*last);  // at the end of the output
//
// Hand-written rather than asio::async_read_until over a streambuf: the final
// drain after the child's exit must read without waiting, and a grown buffer
// keeps a 10 MiB line to amortised linear time, scanning each byte for "\n"
// once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace app::detail {

class LineBuffer {
 public:
  // Beyond this the buffer is released once it is emptied, so that one huge
  // line does not pin its memory for the rest of the run.
  static constexpr std::size_t kKeptCapacity = 1024 * 1024;
  // The least it allocates, so that a few short lines do not reallocate.
  static constexpr std::size_t kFirstCapacity = 256;

  // Adds a copy of `size` bytes at `data`.
  void append(const char* data, std::size_t size);

  // The bytes up to the next "\n", without it and without a "\r" directly
  // before it; std::nullopt while no line is complete.
  std::optional<std::string> take_line();

  // The bytes after the last "\n", as they are (a "\r" at the end kept), if
  // there are any.
  std::optional<std::string> take_rest();

  std::size_t capacity() const { return capacity_; }

 private:
  // Room for at least `size` more bytes at the returned address.
  char* prepare(std::size_t size);
  void clear();
  void make_room(std::size_t size);

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // [begin_, scanned_) holds no "\n"
};

}  // namespace app::detail
