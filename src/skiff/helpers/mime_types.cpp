/*
 * Maps a path to a media type through one table that is built on the first lookup and never
 * changed afterwards. type_for_path cuts the extension from the path and looks it up through
 * from_extension, which gets the table from registry. Built-in entries go in first and the system
 * files only fill gaps, so load order decides which type wins. The views handed out point into the
 * table's strings or at a constant, so callers need not copy them.
 */
#include "skiff/helpers/mime_types.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <unordered_map>

#include "base/ascii.hpp"

namespace skiff::mime {

namespace {

// Together with std::equal_to<>, is_transparent lets find take a string_view, so a lookup builds
// no std::string key.
struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using Table = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

// The text types carry their charset so browsers need not guess it.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
};

// Order matters: when two of these files list the same extension, the earlier one keeps it. Absent
// files are skipped.
constexpr const char* kSystemFiles[] = {
    "/etc/mime.types",
    "/etc/httpd/mime.types",
    "/usr/local/etc/mime.types",
    "/usr/share/misc/mime.types",
    "/etc/httpd/conf/mime.types",
    "/etc/apache/mime.types",
    "/etc/apache2/mime.types",
    "/usr/local/lib/netscape/mime.types",
    "/usr/local/etc/httpd/conf/mime.types",
};

// A token that could not travel in a header value is left out of the table.
bool printable(std::string_view s) { return std::none_of(s.begin(), s.end(), base::is_control); }

// mime.types lines: a media type followed by its extensions (without dots), "#"
// starting a comment. Entries already known (the built-ins, earlier files) stay.
void load_file(const char* path, Table& table) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest = line;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view type;
    while (!rest.empty()) {
      while (!rest.empty() && base::is_space(rest.front())) rest.remove_prefix(1);
      std::size_t end = 0;
      while (end < rest.size() && !base::is_space(rest[end])) ++end;
      std::string_view token = rest.substr(0, end);
      rest.remove_prefix(end);
      if (token.empty()) break;
      if (type.empty()) {
        // A first token without a slash is no media type, so the rest of its line is dropped.
        if (token.find('/') == std::string_view::npos || !printable(token)) break;
        type = token;
        continue;
      }
      if (!printable(token)) continue;
      std::string key = ".";
      key += token;
      // try_emplace leaves a known key alone: a "text/css css" line cannot replace the built-in
      // ".css" entry and lose its charset.
      table.try_emplace(std::move(key), type);
    }
  }
}

const Table& registry() {
  static const Table table = [] {
    Table t;
    for (const auto& [ext, type] : kBuiltIn) t.emplace(ext, type);
    for (const char* path : kSystemFiles) load_file(path, t);
    return t;
  }();
  return table;
}

}  // namespace

// Searching only the last component keeps a dot in a directory name out: "/a.b/c" gives nothing,
// "/x/a.tar.gz" gives ".gz" and ".profile" gives nothing.
std::string_view extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::optional<std::string_view> from_extension(std::string_view ext) {
  const auto& table = registry();
  auto found = table.find(ext);
  if (found == table.end()) return std::nullopt;
  return std::string_view(found->second);
}

std::string_view type_for_path(std::string_view path) {
  std::string_view ext = extension(path);
  if (ext.empty()) return kDefaultType;
  if (auto type = from_extension(ext)) return *type;
  // Reached only when the exact spelling is unknown, so a case-specific entry wins over the
  // lower-case one.
  if (auto type = from_extension(base::to_lower(ext))) return *type;
  return kDefaultType;
}

}  // namespace skiff::mime
