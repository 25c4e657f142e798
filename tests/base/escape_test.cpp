#include "base/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utf8_cases.hpp"

namespace {

using base::Escapes;

// Each text in each of the three forms, side by side, so that where they
// differ shows at a glance.
TEST(Escape, EachFormEscapesItsOwnSet) {
  struct Case {
    std::string text;
    std::string json;
    std::string inspect;
    std::string printable;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"plain text 123 ~", "plain text 123 ~", "plain text 123 ~", "plain text 123 ~"},
      {"\"q\" \\", "\\\"q\\\" \\\\", "\\\"q\\\" \\\\", "\"q\" \\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r", "\\b\\t\\n\\f\\r", "\\b\\t\\n\\f\\r"},
      {"\v\a\x1b", "\\u000b\\u0007\\u001b", "\\v\\a\\e", "\\v\\a\\e"},
      {std::string("\0\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\\u007f",
       "\\u0000\\u0001\\u001F\\u007F", "\\u0000\\u0001\\u001F\\u007F"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac",
       "caf\xc3\xa9 \xe2\x82\xac"},
      {"\xc2\x85", "\xc2\x85", "\xc2\x85", "\\u0085"},   // a C1 control
      {"\xc2\xa0", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},  // the first character after them
      {"a\xff\xc3", "a\xff\xc3", "a\xff\xc3", "a\\xFF\\xC3"},
      {"\xed\xa0\x80!", "\xed\xa0\x80!", "\xed\xa0\x80!", "\\xED\\xA0\\x80!"},  // a surrogate
      {"x\ny\x01z", "x\\ny\\u0001z", "x\\ny\\u0001z", "x\\ny\\u0001z"},  // runs between escapes
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.text);
    EXPECT_EQ(base::escape(c.text, Escapes::kJson), c.json) << shown;
    EXPECT_EQ(base::escape(c.text, Escapes::kInspect), c.inspect) << shown;
    EXPECT_EQ(base::escape(c.text, Escapes::kPrintable), c.printable) << shown;
  }
}

// Every ASCII byte: JSON and inspect escape the same bytes, printable the
// same but quote and backslash; what is not escaped stays as it is.
TEST(Escape, EveryAsciiByteIsEscapedByTheRightForms) {
  for (int i = 0; i < 0x80; ++i) {
    const std::string byte(1, static_cast<char>(i));
    const bool control = i < 0x20 || i == 0x7f;
    const bool quoting = i == '"' || i == '\\';
    EXPECT_EQ(base::escape(byte, Escapes::kJson) != byte, control || quoting) << i;
    EXPECT_EQ(base::escape(byte, Escapes::kInspect) != byte, control || quoting) << i;
    EXPECT_EQ(base::escape(byte, Escapes::kPrintable) != byte, control) << i;
  }
}

// Only the printable form reads UTF-8: the others pass every byte from 0x80 on.
TEST(Escape, OnlyPrintableReadsUtf8) {
  for (const auto& c : utf8_cases::kCases) {
    SCOPED_TRACE(c.label);
    if (static_cast<unsigned char>(c.bytes[0]) < 0x80) continue;
    EXPECT_EQ(base::escape(c.bytes, Escapes::kJson), c.bytes);
    EXPECT_EQ(base::escape(c.bytes, Escapes::kInspect), c.bytes);
    const bool kept = c.well_formed() && c.code >= 0xA0;
    EXPECT_EQ(base::escape(c.bytes, Escapes::kPrintable).starts_with(c.bytes.substr(0, c.size)),
              kept);
  }
}

TEST(Escape, AppendsAfterWhatIsThere) {
  std::string out = "key=";
  base::append_escaped(out, "a\"b", Escapes::kJson);
  EXPECT_EQ(out, "key=a\\\"b");
}

}  // namespace
