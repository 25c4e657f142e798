// An Output's buffer policy: what is appended and not yet written, bounded per
// kind of text. Not locked itself: the Output's mutex guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/output.hpp"

namespace base::detail {

struct OutputBuffer {
  explicit OutputBuffer(std::size_t capacity) : capacity(capacity) {}

  // Whether `size` more bytes of `kind` fit now: bulk text up to three
  // quarters of the bound, log lines the whole of it, anything in an empty one.
  bool fits(std::size_t size, Output::Kind kind) const noexcept {
    const std::size_t limit = kind == Output::Kind::kLog ? capacity : capacity / 4 * 3;
    return in_flight == 0 || in_flight + size <= limit;
  }
  void append(std::string_view text) {
    pending.append(text);
    in_flight += text.size();
  }
  // `size` bytes taken from `pending` left: written, or (`lost`) dropped.
  void done(std::size_t size, bool lost) noexcept {
    in_flight -= size;
    if (lost) dropped += size;
  }

  const std::size_t capacity;
  std::string pending;        // appended, not yet taken by a writer
  std::size_t in_flight = 0;  // appended and not yet written
  std::uint64_t dropped = 0;  // could not be written: the reader went away
};

}  // namespace base::detail
