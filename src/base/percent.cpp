#include "base/percent.hpp"

#include "base/ascii.hpp"

namespace base {

namespace {

constexpr bool kept(char c, UrlText kind) noexcept {
  if (is_alnum(c) || c == '-' || c == '_' || c == '.') return true;
  return kind == UrlText::kPath ? c == '~' || c == '/' : c == '*';
}

}  // namespace

// By hand: Boost.URL's encode could do this, but it is a compiled library that
// the leaf module would pull into every binary for fifteen lines.
std::string percent_encode(std::string_view text, UrlText kind) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (kept(c, kind)) {
      out += c;
    } else if (c == ' ' && kind == UrlText::kForm) {
      out += '+';
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kUpperHexDigits[byte >> 4];
      out += kUpperHexDigits[byte & 15];
    }
  }
  return out;
}

// By hand: a "%" without two hex digits after it stays an ordinary character,
// where the usual URL libraries reject or drop such input.
std::string percent_decode(std::string_view text, UrlText kind) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && text.size() - i >= 3) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += c == '+' && kind == UrlText::kForm ? ' ' : c;
  }
  return out;
}

}  // namespace base
