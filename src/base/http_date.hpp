// HTTP dates (RFC 9110 5.6.7), written and read by hand: the day and month
// names are English whatever the locale says, which strftime does not promise.
//
//   base::format_http_date(784111777);  // "Sun, 06 Nov 1994 08:49:37 GMT"
//   base::parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT");  // 784111777
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; years beyond the four
// digits the form has room for are clamped to 0000 or 9999.
std::string format_http_date(std::time_t time);

// Seconds since the epoch of an HTTP date in any of its three forms
// (IMF-fixdate, RFC 850, asctime), optional whitespace around it allowed;
// nothing when it is not one.
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace base
