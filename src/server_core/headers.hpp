// HTTP header fields: names compare without regard to case, repeated fields keep
// their order, and a lookup joins repeated values with ",".
//
//   http::Headers h;  h.add("Accept", "a");  h.add("accept", "b");
//   h.get("ACCEPT");  // "a,b"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field, keeping any earlier one of the same name.
  void add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one field (at the first one's place).
  void set(std::string_view name, std::string_view value);
  // Removes every field of that name.
  void erase(std::string_view name);
  void clear() { fields_.clear(); }

  bool contains(std::string_view name) const;
  // The values of every field of that name joined with ",", or nothing.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  // True when a comma-separated value of the named field equals `word`, ignoring case.
  bool includes_word(std::string_view name, std::string_view word) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace http
