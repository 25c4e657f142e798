// The console page's parts, generated into the build from src/app/console/
// and assets/logo.png (see cmake/embed_assets.cmake).
#pragma once

#include <string_view>

namespace app::detail {

// The page's markup, with {{style}}, {{script}} and {{logo}} where those go.
extern const std::string_view kConsoleHtml;
extern const std::string_view kConsoleStyle;
extern const std::string_view kConsoleScript;

// "sha256-<base64>" of the style and the script, as the page's
// Content-Security-Policy names them.
extern const std::string_view kConsoleStyleHash;
extern const std::string_view kConsoleScriptHash;

// The framework's logo as a "data:image/png;base64," URI.
extern const std::string_view kConsoleLogo;

}  // namespace app::detail
