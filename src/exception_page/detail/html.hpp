// Small text helpers of the developer page: HTML escaping and appending numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace exception_page::detail {

// Appends `text` with & < > " ' written as &amp; &lt; &gt; &quot; &#39;.
void append_escaped(std::string& out, std::string_view text);

// Appends `value` in decimal.
void append_number(std::string& out, std::int64_t value);

// `text` without leading and trailing whitespace (space, tab, CR, LF, VT, FF).
std::string_view strip(std::string_view text);

}  // namespace exception_page::detail
