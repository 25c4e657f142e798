// ASCII text helpers for protocol text (header names, tokens, methods, file
// extensions): classes, case and trimming that never depend on the locale and
// leave every byte >= 0x80 as it is.
//
//   base::iequals("Content-Type", "content-type");  // true
//   base::trim(" gzip\t", base::kSpaceAndTab);       // "gzip"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Space, tab, LF, VT, FF and CR: what C's isspace finds in the "C" locale.
inline constexpr std::string_view kWhitespace = " \t\n\v\f\r";
// RFC 9110 5.6.3: the optional whitespace around header field values.
inline constexpr std::string_view kSpaceAndTab = " \t";

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_alnum(char c) noexcept { return is_digit(c) || is_alpha(c); }
// One of kWhitespace.
constexpr bool is_space(char c) noexcept { return kWhitespace.find(c) != std::string_view::npos; }
// The C0 controls and DEL: what C's iscntrl finds in the "C" locale.
constexpr bool is_control(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// Hex digits by value, as JSON escapes and percent-encoding write them.
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// The value of a hex digit of either case, or -1 for any other byte.
constexpr int hex_value(char c) noexcept {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char to_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

// Equal but for the case of ASCII letters.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

// `text` without the leading and trailing bytes that are in `chars`.
constexpr std::string_view trim(std::string_view text,
                                std::string_view chars = kWhitespace) noexcept {
  const std::size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

}  // namespace base
