// The page's own style sheet (the second style element) and its font sizes.
#pragma once

#include <string>
#include <string_view>

#include "exception_page/exception_page.hpp"

namespace exception_page::detail {

// The page's modular font sizes as CSS lengths ("2.0736em", ...).
struct FontSizes {
  std::string title;         // 1.2^4
  std::string title_medium;  // 1.15^4, below 768 px
  std::string title_small;   // 1.1^4, below 480 px
  std::string small;         // 1 / 1.2
  std::string small_narrow;  // 1 / 1.1, below 480 px
};

// Computed once: each size in double precision, written as the shortest
// decimal text that reads back to the same value, followed by "em".
const FontSizes& font_sizes();

// The shortest round-trip decimal text of `value` followed by "em".
std::string em(double value);

// Appends the style sheet with the colours and logo of `styles`.
void append_style_sheet(std::string& out, const ExceptionPage::Styles& styles);

// The page's script: frame selection and the "Show all frames" toggle.
extern const std::string_view SCRIPT;

}  // namespace exception_page::detail
