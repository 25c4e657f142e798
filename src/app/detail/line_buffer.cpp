/*
 * Cuts appended bytes into lines within one growing array, where begin_ <= scanned_ <= end_ <=
 * capacity_ holds between calls. append fills at end_, take_line and take_rest consume from
 * begin_, and emptying the buffer resets all three offsets.
 */
#include "app/detail/line_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace app::detail {

char* LineBuffer::prepare(std::size_t size) {
  if (capacity_ - end_ < size) make_room(size);
  return data_.get() + end_;
}

void LineBuffer::append(const char* data, std::size_t size) {
  if (size == 0) return;
  std::memcpy(prepare(size), data, size);
  end_ += size;
}

std::optional<std::string> LineBuffer::take_line() {
  const char* base = data_.get();
  const void* newline =
      scanned_ < end_ ? std::memchr(base + scanned_, '\n', end_ - scanned_) : nullptr;
  if (!newline) {
    scanned_ = end_;
    return std::nullopt;
  }
  // With "ab\r\ncd" the newline is at 3, line_end drops to 2, "ab" is returned and begin_ becomes
  // 4.
  const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(newline) - base);
  std::size_t line_end = at;
  if (line_end > begin_ && base[line_end - 1] == '\r') --line_end;
  std::string line(base + begin_, line_end - begin_);
  begin_ = scanned_ = at + 1;
  if (begin_ == end_) clear();
  return line;
}

std::optional<std::string> LineBuffer::take_rest() {
  if (begin_ == end_) return std::nullopt;
  std::string rest(data_.get() + begin_, end_ - begin_);
  clear();
  return rest;
}

void LineBuffer::clear() {
  begin_ = end_ = scanned_ = 0;
  if (capacity_ > kKeptCapacity) {
    data_.reset();
    capacity_ = 0;
  }
}

void LineBuffer::make_room(std::size_t size) {
  const std::size_t used = end_ - begin_;
  // Slide to the front only when that moves fewer bytes than it frees;
  // otherwise grow, doubling, so a long line costs amortised linear time.
  if (used + size <= capacity_ && used <= begin_) {
    std::memmove(data_.get(), data_.get() + begin_, used);
  } else {
    const std::size_t capacity = std::max({used + size, capacity_ * 2, kFirstCapacity});
    std::unique_ptr<char[]> data(new char[capacity]);
    if (used) std::memcpy(data.get(), data_.get() + begin_, used);
    data_ = std::move(data);
    capacity_ = capacity;
  }
  // Must come before begin_ is zeroed, as it needs the old offset.
  scanned_ -= begin_;
  end_ = used;
  begin_ = 0;
}

}  // namespace app::detail
