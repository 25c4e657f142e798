/*
 * Reduces URL paths to one absolute form, splits entity-tag lists and searches text for a whole
 * word. The functions keep no state, but the tags returned by parse_etags are views into its
 * argument, which must outlive them.
 */
#include "skiff/helpers/detail/http_text.hpp"

#include "base/ascii.hpp"

namespace skiff::detail {

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      // With nothing left to remove, ".." is simply dropped: "/a/../../b" becomes "/b".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  if (segments.empty()) return std::string(1, '/');
  std::string out;
  out.reserve(path.size() + 1);
  for (auto segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

std::vector<std::string_view> parse_etags(std::string_view value) {
  std::vector<std::string_view> tags;
  std::size_t i = 0;
  while (i < value.size()) {
    char c = value[i];
    if (c == ' ' || c == '\t' || c == ',') {
      ++i;
      continue;
    }
    std::size_t start = i;
    if (c == '*') {
      tags.push_back(value.substr(i, 1));
      ++i;
    } else {
      // Only i moves past the weak prefix; start stays on the "W", so the tag is returned as
      // written.
      if (value.substr(i, 2) == "W/") i += 2;
      std::size_t close = std::string_view::npos;
      if (i < value.size() && value[i] == '"') close = value.find('"', i + 1);
      if (close != std::string_view::npos) {
        tags.push_back(value.substr(start, close + 1 - start));
        i = close + 1;
      }
    }
    // Anything up to the next comma does not belong to a well-formed tag.
    if (i < value.size() && value[i] != ',' && value[i] != ' ' && value[i] != '\t') {
      // Takes back a tag pushed in this round when other text follows it directly: "\"a\"b, \"c\""
      // yields just "\"c\"". Comparing the start address spares a valid tag from an earlier round.
      if (!tags.empty() && tags.back().data() == value.data() + start) tags.pop_back();
      std::size_t comma = value.find(',', i);
      i = comma == std::string_view::npos ? value.size() : comma;
    }
  }
  return tags;
}

bool contains_word(std::string_view text, std::string_view word) {
  if (word.empty() || text.size() < word.size()) return false;
  // A match inside a longer word must not end the search: "gzip" in "gzipped gzip" fails at 0 and
  // succeeds at 8.
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (!base::iequals(text.substr(at, word.size()), word)) continue;
    bool open_before = at == 0 || !base::is_alnum(text[at - 1]);
    bool open_after = at + word.size() == text.size() || !base::is_alnum(text[at + word.size()]);
    if (open_before && open_after) return true;
  }
  return false;
}

}  // namespace skiff::detail
