/*
 * Splits a query string into decoded names and values, collects them in order and writes them out
 * as a JSON object. QueryParams pairs a vector, which holds the order, with a hash index of
 * positions, which stay right when the vector grows. Repeated names keep all their values, but the
 * map and the JSON text take just the last.
 */
#include "skiff/form_decoder.hpp"

#include "base/percent.hpp"
#include "skiff/json.hpp"

namespace skiff {

void QueryParams::add(std::string name, std::string value) {
  const auto found = index_.find(name);
  if (found != index_.end()) {
    entries_[found->second].second.push_back(std::move(value));
    return;
  }
  // The size before the append is the new entry's position; the name is copied here because the
  // next line moves it.
  index_.emplace(name, entries_.size());
  entries_.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
}

const std::vector<std::string>& QueryParams::values(std::string_view name) const {
  // Static, so that the reference returned for an unknown name outlives the call.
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
  // back() needs a value to be there: add never creates an entry without one.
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
      // Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its name or
      // value. "a=b=c" gives the name "a" and the value "b=c".
      const std::size_t equals = pair.find('=');
      if (equals == std::string_view::npos) {
        params.add(base::percent_decode(pair, base::UrlText::kForm), std::string());
      } else {
        params.add(base::percent_decode(pair.substr(0, equals), base::UrlText::kForm),
                   base::percent_decode(pair.substr(equals + 1), base::UrlText::kForm));
      }
    }
    start = end + 1;
  }
  return params;
}

std::string unescape_url_param(std::string_view raw) {
  return base::percent_decode(raw, base::UrlText::kPath);
}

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
