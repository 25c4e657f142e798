// The two key comparisons that decide where a key goes on insertion and which
// children a lookup visits.
#pragma once

#include <cstddef>
#include <string_view>

#include "radix/detail/utf8.hpp"

namespace radix::detail {

// Characters that end the static text of a key segment.
constexpr bool is_marker(char c) noexcept { return c == '/' || c == ':' || c == '*'; }

// Whether `new_key` names the same parameter as `existing`, both starting with
// ':'. One-sided on purpose: a new ":id" fits an existing ":identifier" (its
// reading ends first), while a new ":identifier" clashes with an existing ":id".
constexpr bool same_key(std::string_view new_key, std::string_view existing) noexcept {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < new_key.size() && j < existing.size() && new_key[i] != '/' && existing[j] != '/') {
    const Match m = match_char(new_key, i, existing, j);
    if (!m) return false;
    i += m.a;
    j += m.b;
  }
  return i == new_key.size() || new_key[i] == '/';
}

// Whether a lookup remainder `rest` may continue into a static child `key`:
// the key's text up to its first marker equals the corresponding text of rest,
// and rest does not stop short of it. Markers are single bytes, so testing the
// byte at a character boundary tests the character.
constexpr bool shared_key(std::string_view rest, std::string_view key) noexcept {
  if (!key.empty() && is_marker(key[0]) && (rest.empty() || rest[0] != key[0])) return false;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < rest.size() && j < key.size() && !is_marker(rest[i]) && !is_marker(key[j])) {
    const Match m = match_char(rest, i, key, j);
    if (!m) return false;
    i += m.a;
    j += m.b;
  }
  return j == key.size() || is_marker(key[j]);
}

// Whether the first characters of two texts are equal; two empty texts count as
// equal, an empty and a non-empty one do not.
constexpr bool same_first_char(std::string_view a, std::string_view b) noexcept {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return static_cast<bool>(match_char(a, 0, b, 0));
}

}  // namespace radix::detail
