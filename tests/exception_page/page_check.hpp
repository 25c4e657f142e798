// Loose checks on a rendered page: substring searches and a small tag-balance
// scanner, so tests state what matters without copying whole documents.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace page_check {

inline std::size_t count(std::string_view html, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = html.find(needle); at != std::string_view::npos;
       at = html.find(needle, at + needle.size()))
    ++n;
  return n;
}

inline bool contains(std::string_view html, std::string_view needle) {
  return html.find(needle) != std::string_view::npos;
}

// The text after the first `open` up to the next `close`; "<missing>" if absent.
inline std::string between(std::string_view html, std::string_view open, std::string_view close,
                           std::size_t from = 0) {
  std::size_t start = html.find(open, from);
  if (start == std::string_view::npos) return "<missing>";
  start += open.size();
  std::size_t end = html.find(close, start);
  if (end == std::string_view::npos) return "<missing>";
  return std::string(html.substr(start, end - start));
}

// All texts between each `open` and the `close` after it, in document order.
inline std::vector<std::string> all_between(std::string_view html, std::string_view open,
                                            std::string_view close) {
  std::vector<std::string> found;
  for (std::size_t at = html.find(open); at != std::string_view::npos;
       at = html.find(open, at + open.size())) {
    std::size_t start = at + open.size();
    std::size_t end = html.find(close, start);
    if (end == std::string_view::npos) break;
    found.emplace_back(html.substr(start, end - start));
  }
  return found;
}

// Checks that every element is closed in order (void elements aside, script
// and style bodies skipped). Returns "" when balanced, else what went wrong.
inline std::string tag_balance_error(std::string_view html) {
  static const std::vector<std::string_view> kVoid = {"meta", "input", "br", "img", "link"};
  std::vector<std::string> open;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    if (html.substr(at, 2) == "<!") {
      at = html.find('>', at);
      continue;
    }
    std::size_t end = html.find('>', at);
    if (end == std::string_view::npos) return "unterminated tag at " + std::to_string(at);
    std::string_view tag = html.substr(at + 1, end - at - 1);
    bool closing = !tag.empty() && tag.front() == '/';
    if (closing) tag.remove_prefix(1);
    std::string name(tag.substr(0, tag.find_first_of(" \t\n")));
    if (closing) {
      if (open.empty() || open.back() != name)
        return "</" + name + "> closes <" + (open.empty() ? "" : open.back()) + "> at " +
               std::to_string(at);
      open.pop_back();
      at = end + 1;
      continue;
    }
    bool is_void = false;
    for (auto v : kVoid) is_void = is_void || name == v;
    if (!is_void) open.push_back(name);
    at = end + 1;
    if (name == "script" || name == "style") {  // raw text up to its end tag
      at = html.find("</" + name + ">", at);
      if (at == std::string_view::npos) return "unclosed <" + name + ">";
    }
  }
  if (!open.empty()) return "unclosed <" + open.back() + ">";
  return "";
}

}  // namespace page_check
