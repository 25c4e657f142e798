// Reading UTF-8 text one code point at a time, as the tree compares keys and
// paths. Hand-written because the tree needs exactly this reading (a byte that
// does not start a well-formed sequence is one U+FFFD of one byte) at a cost of
// a couple of branches per ASCII byte; no library offers that shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace radix::detail {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded character and the number of bytes it occupies.
struct Char {
  char32_t code;
  std::uint32_t size;
};

// Decodes the character that starts at byte `i` of `text` (i < text.size()).
// Only well-formed sequences (Unicode table 3-7: no overlong forms, no
// surrogates, nothing above U+10FFFF) decode; anything else is U+FFFD of one byte.
constexpr Char char_at(std::string_view text, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
  };
  const auto tail = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    const unsigned b = byte(k);
    return b >= lo && b <= hi;
  };
  const auto bits = [&](std::size_t k) { return static_cast<char32_t>(byte(k) & 0x3F); };

  const unsigned b0 = byte(0);
  if (b0 < 0x80) return {static_cast<char32_t>(b0), 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (tail(1)) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (tail(1, lo, hi) && tail(2)) {
      return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (tail(1, lo, hi) && tail(2) && tail(3)) {
      return {(static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3),
              4};
    }
  }
  return {kReplacementChar, 1};
}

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
  const Char x = char_at(a, i);
  const Char y = char_at(b, j);
  return x.code == y.code ? Match{x.size, y.size} : Match{0, 0};
}

}  // namespace radix::detail
