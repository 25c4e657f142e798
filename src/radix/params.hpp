// The path parameters of one lookup: placeholder name to matched text, in the
// order the names were first set. Setting a name again replaces its value in
// place. A flat vector, because a route has a handful of parameters at most and
// the map is copied and iterated by its users.
//
//   for (const auto& [name, value] : result.params()) ...
//   if (const std::string* id = result.params().get("id")) ...
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace radix {

class Params {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Params() = default;
  Params(std::initializer_list<Entry> entries) {
    for (const auto& [name, value] : entries) set(name, value);
  }

  // Stores value under name: replaces an existing value where it stands,
  // otherwise appends.
  void set(std::string_view name, std::string_view value) {
    if (Entry* entry = find(name)) {
      entry->second.assign(value);
    } else {
      entries_.emplace_back(std::string(name), std::string(value));
    }
  }

  // The value stored under name, or nullptr.
  const std::string* get(std::string_view name) const noexcept {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [name](const Entry& e) { return e.first == name; });
    return it == entries_.end() ? nullptr : &it->second;
  }

  bool contains(std::string_view name) const noexcept { return get(name) != nullptr; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  void clear() noexcept { entries_.clear(); }

  friend bool operator==(const Params&, const Params&) = default;

 private:
  Entry* find(std::string_view name) noexcept {
    for (Entry& e : entries_) {
      if (e.first == name) return &e;
    }
    return nullptr;
  }

  std::vector<Entry> entries_;
};

}  // namespace radix
