#include "exception_page/detail/html.hpp"

#include <charconv>

namespace exception_page::detail {

void append_escaped(std::string& out, std::string_view text) {
  // Copy the runs between special characters in one go; most text has none.
  std::size_t start = 0;
  while (true) {
    std::size_t special = text.find_first_of("&<>\"'", start);
    if (special == std::string_view::npos) {
      out.append(text.substr(start));
      return;
    }
    out.append(text.substr(start, special - start));
    switch (text[special]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += "&#39;";
        break;
    }
    start = special + 1;
  }
}

void append_number(std::string& out, std::int64_t value) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

std::string_view strip(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace exception_page::detail
