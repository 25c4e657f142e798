// Comparing key and path characters as the tree does: by code point, read with
// the strict decoder, with a fast path for ASCII bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.hpp"

namespace radix::detail {

// The byte sizes of two characters that compare equal; both 0 when they differ.
struct Match {
  std::uint32_t a;
  std::uint32_t b;
  explicit constexpr operator bool() const noexcept { return a != 0; }
};

// Compares the character at `a[i]` with the one at `b[j]` (both in range).
// Equal code points may differ in size: a stray byte and a written-out U+FFFD
// read the same.
constexpr Match match_char(std::string_view a, std::size_t i, std::string_view b,
                           std::size_t j) noexcept {
  const auto ca = static_cast<unsigned char>(a[i]);
  const auto cb = static_cast<unsigned char>(b[j]);
  if ((ca | cb) < 0x80) return ca == cb ? Match{1, 1} : Match{0, 0};
  // An ASCII byte never equals a character decoded from a byte >= 0x80.
  if (ca < 0x80 || cb < 0x80) return {0, 0};
  const base::utf8::Char x = base::utf8::decode(a, i);
  const base::utf8::Char y = base::utf8::decode(b, j);
  return x.code == y.code ? Match{x.size, y.size} : Match{0, 0};
}

}  // namespace radix::detail
