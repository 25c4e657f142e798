/*
 * Copies text in a single pass, each search resuming just past the last special character, so the
 * ampersand of an entity already written is never escaped again.
 */
#include "base/html.hpp"

namespace base {

void append_escaped_html(std::string& out, std::string_view text) {
  // Copy the runs between special characters in one go; most text has none.
  std::size_t start = 0;
  while (true) {
    const std::size_t special = text.find_first_of("&<>\"'", start);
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
      // Only the apostrophe gets here; a character added to the search list without its own case
      // would come out as one.
      default:
        out += "&#39;";
        break;
    }
    start = special + 1;
  }
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_html(out, text);
  return out;
}

}  // namespace base
