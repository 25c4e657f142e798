// The console page's parts, generated into the build from src/app/console/
// and assets/logo.png (see cmake/embed_assets.cmake).
#pragma once

#include <string_view>

namespace app::detail {

// The page's markup, with {{style}}, {{script}} and {{logo}} where those go.
extern const std::string_view CONSOLE_HTML;
extern const std::string_view CONSOLE_STYLE;
extern const std::string_view CONSOLE_SCRIPT;

// "sha256-<base64>" of the style and the script, as the page's
// Content-Security-Policy names them.
extern const std::string_view CONSOLE_STYLE_HASH;
extern const std::string_view CONSOLE_SCRIPT_HASH;

// The framework's logo as a "data:image/png;base64," URI.
extern const std::string_view CONSOLE_LOGO;

}  // namespace app::detail
