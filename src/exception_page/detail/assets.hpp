// Fixed assets of the developer page, generated into the build from
// third_party/normalize.css and assets/logo.png (see cmake/embed_assets.cmake).
#pragma once

#include <string_view>

namespace exception_page::detail {

// normalize.css v4.2.0, minified.
extern const std::string_view kNormalizeCss;

// The framework's logo as a "data:image/png;base64," URI.
extern const std::string_view kLogoDataUri;

}  // namespace exception_page::detail
