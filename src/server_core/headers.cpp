/*
 * Keeps header fields in one vector in arrival order and answers each lookup by scanning it with a
 * case-insensitive name comparison. The spelling given to add() is stored unchanged, and set()
 * keeps the spelling of the field it overwrites. Lookups return copies, so a later change to the
 * fields does not affect them.
 */
#include "server_core/headers.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace http {

using base::iequals;

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return iequals(f.first, name); });
  if (first == fields_.end()) {
    add(name, value);
    return;
  }
  first->second = std::string(value);
  // The search starts after the field just overwritten, so only later duplicates go: with a=1,
  // b=2, A=3, setting "a" to 9 leaves a=9, b=2.
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const Field& f) { return iequals(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

bool Headers::contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return iequals(f.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  // Stays empty only when no field matches; a field present with an empty value yields "" instead.
  std::optional<std::string> joined;
  for (const auto& [n, v] : fields_) {
    if (!iequals(n, name)) continue;
    if (joined) {
      *joined += ',';
      *joined += v;
    } else {
      joined = v;
    }
  }
  return joined;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) out.push_back(v);
  return out;
}

bool Headers::includes_word(std::string_view name, std::string_view word) const {
  for (const auto& [n, v] : fields_) {
    if (!iequals(n, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // Without a comma the substr takes all that is left, so the last word is compared too:
      // "keep-alive, Upgrade" gives "keep-alive", then "Upgrade".
      if (iequals(base::trim(rest.substr(0, comma), base::kSpaceAndTab), word)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace http
