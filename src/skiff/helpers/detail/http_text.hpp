// Text forms the static-file code reads and writes: URL paths, HTTP dates and
// entity-tag lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http_date.hpp"

namespace skiff::detail {

// Lexically normalises a path below "/": repeated slashes collapse, "." goes,
// ".." removes the segment before it and never climbs above "/". The result
// starts with "/" and has no trailing slash unless it is "/".
std::string normalize_path(std::string_view path);

// HTTP dates live in base, where server_core's cookies use them too.
using base::format_http_date;
using base::parse_http_date;

// The entity tags of an If-None-Match value (RFC 9110 13.1.2), each as written
// ("*", "\"x\"", "W/\"x\""); malformed members are skipped.
std::vector<std::string_view> parse_etags(std::string_view value);

// True when `word` occurs in `text`, ignoring case, with no letter or digit
// directly before or after it ("gzip" in "x, gzip;q=0.5").
bool contains_word(std::string_view text, std::string_view word);

}  // namespace skiff::detail
