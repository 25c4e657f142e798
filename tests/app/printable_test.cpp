#include "app/detail/printable.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "utf8_cases.hpp"

namespace {

TEST(PrintableTest, EscapesWhatCannotBePrinted) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"/srv/strategies/alpha", "/srv/strategies/alpha"},
      {"back\\slash \"quoted\" 'single'", "back\\slash \"quoted\" 'single'"},
      {"\n\t\r\f\v\b\a\x1b", "\\n\\t\\r\\f\\v\\b\\a\\e"},
      {std::string("\0\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001F\\u007F"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      {"\xc2\x85", "\\u0085"},                       // a C1 control
      {"\xff\xc3", "\\xFF\\xC3"},                    // not UTF-8, cut short
      {"\xc0\xaf", "\\xC0\\xAF"},                    // overlong "/"
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
  };
  for (const Case& c : cases)
    EXPECT_EQ(app::detail::printable(c.text), c.shown) << errors::inspect(c.text);
}

// Each case shows its first character as the decoder reads it (an ill-formed
// byte as \xHH, a control as an escape, anything else as it is) and goes on
// right after it.
TEST(PrintableTest, ShowsEveryUtf8CaseAsTheDecoderReadsIt) {
  for (const auto& c : utf8_cases::kCases) {
    SCOPED_TRACE(std::string(c.label) + ": " + errors::inspect(c.bytes));
    const std::string shown = app::detail::printable(c.bytes);
    const std::string rest = app::detail::printable(c.bytes.substr(c.size));
    char escape[16];
    if (!c.well_formed()) {
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(c.bytes[0]));
    } else if (c.code < 0x20 || (c.code >= 0x7F && c.code < 0xA0)) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c.code));
    } else {
      EXPECT_EQ(shown, c.bytes.substr(0, c.size) + rest);
      continue;
    }
    EXPECT_EQ(shown, escape + rest);
  }
}

}  // namespace
