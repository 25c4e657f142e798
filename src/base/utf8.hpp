// Reading UTF-8 text one character at a time, strictly (RFC 3629 section 4; the
// Unicode Standard's table 3-7): no overlong forms, no surrogates, nothing
// above U+10FFFF. A byte that does not start a well-formed sequence reads as one
// U+FFFD of one byte, so reading always moves on and never passes the end.
//
//   base::utf8::decode("\xC3\xA9!", 0);  // {U+00E9, 2}
//   base::utf8::decode("\xC0\xAF", 0);   // {U+FFFD, 1}: overlong "/"
//
// Hand-written because the router compares keys with it on every request, at
// a couple of branches per ASCII byte; no library offers this shape constexpr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded character and the number of bytes it occupies.
struct Char {
  char32_t code;
  std::uint32_t size;

  // False for the U+FFFD that stands for an ill-formed byte (a written-out
  // U+FFFD takes three bytes).
  constexpr bool well_formed() const noexcept { return code < 0x80 || size > 1; }
};

// Decodes the character that starts at byte `i` of `text` (i < text.size()).
constexpr Char decode(std::string_view text, std::size_t i) noexcept {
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
    // E0 needs A0.. (else overlong), ED at most 9F (else a surrogate)
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (tail(1, lo, hi) && tail(2)) {
      return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs 90.. (else overlong), F4 at most 8F (else above U+10FFFF)
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (tail(1, lo, hi) && tail(2) && tail(3)) {
      return {(static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3),
              4};
    }
  }
  return {kReplacementChar, 1};
}

// Whether all of `text` is well-formed UTF-8.
constexpr bool well_formed(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Char c = decode(text, i);
    if (!c.well_formed()) return false;
    i += c.size;
  }
  return true;
}

}  // namespace base::utf8
