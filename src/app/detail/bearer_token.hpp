// The form of a bearer token, shared by the token file's reader and the
// Authorization header's check so that every token read can also be presented.
#pragma once

#include <string_view>

#include "base/ascii.hpp"

namespace app::detail {

// RFC 6750 2.1: b64token = 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"="
inline bool is_bearer_token(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  if (end == 0) return false;
  for (char c : text.substr(0, end)) {
    if (!base::is_alnum(c) && std::string_view("-._~+/").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace app::detail
