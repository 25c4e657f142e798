#include "skiff/form_decoder.hpp"

#include "skiff/json.hpp"

namespace skiff {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding by hand: the rules for a "%" not followed by two hex digits
// (kept as an ordinary character) and for "+" differ between the two callers
// and from the usual URL libraries, which reject or drop such input.
std::string percent_decode(std::string_view text, bool plus_is_space) {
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
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

}  // namespace

void QueryParams::add(std::string name, std::string value) {
  const auto found = index_.find(name);
  if (found != index_.end()) {
    entries_[found->second].second.push_back(std::move(value));
    return;
  }
  index_.emplace(name, entries_.size());
  entries_.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
}

const std::vector<std::string>& QueryParams::values(std::string_view name) const {
  static const std::vector<std::string> kNone;
  const auto found = index_.find(name);
  return found == index_.end() ? kNone : entries_[found->second].second;
}

bool QueryParams::contains(std::string_view name) const {
  return index_.find(name) != index_.end();
}

QueryParams::Map QueryParams::to_map() const {
  Map map;
  map.reserve(entries_.size());
  for (const auto& [name, values] : entries_) map.emplace_back(name, values.back());
  return map;
}

QueryParams parse_part(std::string_view query) {
  QueryParams params;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      if (equals == std::string_view::npos) {
        params.add(percent_decode(pair, true), std::string());
      } else {
        params.add(percent_decode(pair.substr(0, equals), true),
                   percent_decode(pair.substr(equals + 1), true));
      }
    }
    start = end + 1;
  }
  return params;
}

std::string unescape_url_param(std::string_view raw) { return percent_decode(raw, false); }

std::string write_query_text(const QueryParams& params) {
  if (params.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [name, values] : params) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ':';
    append_json_string(out, values.back());
  }
  out += '}';
  return out;
}

}  // namespace skiff
