// Text forms the static-file code reads and writes: URL paths, HTTP dates and
// entity-tag lists.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skiff::detail {

// Lexically normalises a path below "/": repeated slashes collapse, "." goes,
// ".." removes the segment before it and never climbs above "/". The result
// starts with "/" and has no trailing slash unless it is "/".
std::string normalize_path(std::string_view path);

// IMF-fixdate (RFC 9110 5.6.7), e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::time_t time);

// Seconds since the epoch of an HTTP date in any of the three forms of
// RFC 9110 5.6.7 (IMF-fixdate, RFC 850, asctime); nothing when it is not one.
std::optional<std::time_t> parse_http_date(std::string_view text);

// The entity tags of an If-None-Match value (RFC 9110 13.1.2), each as written
// ("*", "\"x\"", "W/\"x\""); malformed members are skipped.
std::vector<std::string_view> parse_etags(std::string_view value);

// True when `word` occurs in `text`, ignoring case, with no letter or digit
// directly before or after it ("gzip" in "x, gzip;q=0.5").
bool contains_word(std::string_view text, std::string_view word);

}  // namespace skiff::detail
