#include "app/detail/printable.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace app::detail {
namespace {

void append_hex(std::string& out, const char* format, unsigned value) {
  char buf[12];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\v':
        out += "\\v";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\a':
        out += "\\a";
        ++i;
        continue;
      case 0x1B:
        out += "\\e";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x80) {  // the other C0 controls and DEL
      append_hex(out, "\\u%04X", c);
      ++i;
      continue;
    }
    const base::utf8::Char ch = base::utf8::decode(text, i);
    if (!ch.well_formed()) {
      append_hex(out, "\\x%02X", c);
    } else if (ch.code < 0xA0) {  // C1 controls
      append_hex(out, "\\u%04X", static_cast<unsigned>(ch.code));
    } else {
      out.append(text.substr(i, ch.size));
    }
    i += ch.size;
  }
  return out;
}

}  // namespace app::detail
