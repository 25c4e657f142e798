// Shows a text (a command line, a path) in an error message so that every byte
// can be seen: control characters and bytes that are not UTF-8 become
// backslash escapes, everything printable stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace app::detail {

// "a\tb" -> a\tb (backslash, t); 0x01 -> \u0001; an invalid byte 0xFF -> \xFF.
// Printable ASCII (backslash included) and valid UTF-8 text pass unchanged.
std::string printable(std::string_view text);

}  // namespace app::detail
