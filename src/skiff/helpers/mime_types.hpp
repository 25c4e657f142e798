// The media-type registry: which Content-Type a served file gets from its
// extension. Built-in defaults come first; the system's mime.types files add
// what they know, once, on first use.
//
//   skiff::mime::type_for_path("/srv/public/app.JS");  // "text/javascript; charset=utf-8"
#pragma once

#include <optional>
#include <string_view>

namespace skiff::mime {

inline constexpr std::string_view kDefaultType = "application/octet-stream";

// The extension of a path: from the last dot of the last component, dot included;
// empty when the name has no dot, starts with its only dot or ends with a dot.
std::string_view extension(std::string_view path);

// The registered type of an extension written exactly so (".css"), if any.
std::optional<std::string_view> from_extension(std::string_view extension);

// The type for a path: its extension as written, then in lower case, then kDefaultType.
std::string_view type_for_path(std::string_view path);

}  // namespace skiff::mime
