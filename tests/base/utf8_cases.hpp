// The byte sequences every reader of UTF-8 text is tested with: the decoder
// itself and each of its users (route matching, printable text, the JSON
// reader's error messages), so that they agree on what a character is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace utf8_cases {

struct Case {
  const char* label;
  // The character under test starts at byte 0; an ill-formed case may have
  // more bytes after the one that is refused.
  std::string bytes;
  // What the first character decodes to: U+FFFD of one byte when ill-formed.
  char32_t code;
  std::uint32_t size;

  bool well_formed() const { return code < 0x80 || size > 1; }
};

inline const std::vector<Case> kCases = {
    // Well-formed, each exactly one character
    {"ASCII letter", "a", U'a', 1},
    {"DEL, the last one-byte form", "\x7F", 0x7F, 1},
    {"lowest two-byte form (a C1 control)", "\xC2\x80", 0x80, 2},
    {"two bytes", "\xC3\xA9", 0xE9, 2},
    {"highest two-byte form", "\xDF\xBF", 0x7FF, 2},
    {"lowest three-byte form", "\xE0\xA0\x80", 0x800, 3},
    {"three bytes", "\xE2\x82\xAC", 0x20AC, 3},
    {"last before the surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
    {"first after the surrogates", "\xEE\x80\x80", 0xE000, 3},
    {"a written-out U+FFFD", "\xEF\xBF\xBD", 0xFFFD, 3},
    {"highest three-byte form", "\xEF\xBF\xBF", 0xFFFF, 3},
    {"lowest four-byte form", "\xF0\x90\x80\x80", 0x10000, 4},
    {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
    {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
    // Overlong forms
    {"overlong two-byte NUL (lead C0)", "\xC0\x80", 0xFFFD, 1},
    {"overlong two-byte '/' (lead C0)", "\xC0\xAF", 0xFFFD, 1},
    {"overlong two-byte (lead C1)", "\xC1\xBF", 0xFFFD, 1},
    {"overlong three-byte '/'", "\xE0\x80\xAF", 0xFFFD, 1},
    {"overlong three-byte U+07FF", "\xE0\x9F\xBF", 0xFFFD, 1},
    {"overlong four-byte '/'", "\xF0\x80\x80\xAF", 0xFFFD, 1},
    {"overlong four-byte U+FFFF", "\xF0\x8F\xBF\xBF", 0xFFFD, 1},
    // Surrogates
    {"surrogate D800", "\xED\xA0\x80", 0xFFFD, 1},
    {"surrogate DFFF", "\xED\xBF\xBF", 0xFFFD, 1},
    // Above U+10FFFF
    {"U+110000", "\xF4\x90\x80\x80", 0xFFFD, 1},
    {"lead F5", "\xF5\x80\x80\x80", 0xFFFD, 1},
    {"lead F7", "\xF7\xBF\xBF\xBF", 0xFFFD, 1},
    {"five-byte form (lead F8)", "\xF8\x88\x80\x80\x80", 0xFFFD, 1},
    {"lead FE", "\xFE", 0xFFFD, 1},
    {"lead FF", "\xFF", 0xFFFD, 1},
    // Lone continuation bytes
    {"lone continuation 80", "\x80", 0xFFFD, 1},
    {"lone continuation BF", "\xBF", 0xFFFD, 1},
    // Truncated: cut short by the end, or by a byte that does not continue
    {"two-byte form cut short", "\xC3", 0xFFFD, 1},
    {"three-byte form cut short", "\xE2\x82", 0xFFFD, 1},
    {"four-byte form cut short", "\xF0\x9F\x98", 0xFFFD, 1},
    {"two-byte form before ASCII", "\xC3(", 0xFFFD, 1},
    {"three-byte form before ASCII", "\xE2\x82/", 0xFFFD, 1},
    {"four-byte form before a new lead", "\xF0\x9F\x98\xC3\xA9", 0xFFFD, 1},
};

}  // namespace utf8_cases
