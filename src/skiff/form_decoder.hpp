// Decoding of query strings and URL path segments, and the compact JSON text
// that hands the query parameters to a strategy. Names keep the order in which
// they first occur, because strategies receive them in that order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace skiff {

// The query parameters: each distinct name, in order of first occurrence, with
// all of its values in order of occurrence.
class QueryParams {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;
  using const_iterator = std::vector<Entry>::const_iterator;
  // One value per name, in order of first occurrence.
  using Map = std::vector<std::pair<std::string, std::string>>;

  // Appends `value` to the values of `name`, adding the name at the end if new.
  void add(std::string name, std::string value);

  // The values of `name` in order; empty when the name never occurred.
  const std::vector<std::string>& values(std::string_view name) const;
  bool contains(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  bool empty() const { return entries_.empty(); }
  // Number of distinct names.
  std::size_t size() const { return entries_.size(); }

  // One value per name: the last one given, at the name's first place.
  Map to_map() const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };

  std::vector<Entry> entries_;
  // Name → position in entries_, so a long query is read in linear time.
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

// Parses a query string: pairs split at "&" and ";", the first "=" separating
// name from value (no "=" means the value ""), empty pairs skipped; "+" becomes
// a space and "%XX" the byte XX, any other "%" stays as it is.
QueryParams parse_part(std::string_view query);

// Percent-decodes a path segment: "%XX" (either case) becomes the byte XX, any
// other "%" stays, and "+" stays "+". The result may hold any byte.
std::string unescape_url_param(std::string_view raw);

// The compact JSON object of the query parameters, one string member per name
// (see QueryParams::to_map); "{}" when there are none.
std::string write_query_text(const QueryParams& params);

}  // namespace skiff
