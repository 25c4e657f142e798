/*
 * Compares byte classification, case folding, case-insensitive equality and trimming with answers
 * worked out or listed here. The first test derives each answer from integer range checks over all
 * 256 byte values, so bytes from 0x80 up must belong to no class and stay unchanged. The other two
 * run tables whose rows do not depend on one another.
 */
#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(Ascii, ClassesAndCaseCoverAsciiLettersOnly) {
  // The counter is an int because an 8-bit char can never reach 256. The ranges are tested on it
  // and not on c, which is negative from 0x80 on where char is signed.
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool upper = i >= 'A' && i <= 'Z';
    const bool lower = i >= 'a' && i <= 'z';
    const bool digit = i >= '0' && i <= '9';
    EXPECT_EQ(base::is_digit(c), digit) << i;
    EXPECT_EQ(base::is_alpha(c), upper || lower) << i;
    EXPECT_EQ(base::is_alnum(c), upper || lower || digit) << i;
    EXPECT_EQ(base::to_lower(c), upper ? static_cast<char>(i + 32) : c) << i;
    // Tab to carriage return is 9 to 13, which takes in \v and \f as well as the line feed.
    EXPECT_EQ(base::is_space(c), i == ' ' || (i >= '\t' && i <= '\r')) << i;
    EXPECT_EQ(base::is_control(c), i < 0x20 || i == 0x7f) << i;
    const bool lower_hex = i >= 'a' && i <= 'f';
    const bool upper_hex = i >= 'A' && i <= 'F';
    EXPECT_EQ(base::hex_value(c), digit       ? i - '0'
                                  : lower_hex ? i - 'a' + 10
                                  : upper_hex ? i - 'A' + 10
                                              : -1)
        << i;
  }
  for (int value = 0; value < 16; ++value) {
    EXPECT_EQ(base::hex_value(base::kLowerHexDigits[value]), value);
    EXPECT_EQ(base::hex_value(base::kUpperHexDigits[value]), value);
  }
  EXPECT_EQ(base::to_lower("Content-TYPE \xC3\x89t\xC3\xA9"), "content-type \xC3\x89t\xC3\xA9");
}

TEST(Ascii, IequalsIgnoresTheCaseOfAsciiLettersOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"WEBSOCKET", "websocket", true},
      {"gzip", "gzi", false},
      {"gzip", "gzip ", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by 32 but are not letters
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::iequals(c.a, c.b), c.equal) << "'" << c.a << "' vs '" << c.b << "'";
    // Swapped operands put the shorter text on either side, so "gzi" must not pass as a prefix of
    // "gzip" in either order.
    EXPECT_EQ(base::iequals(c.b, c.a), c.equal) << "'" << c.b << "' vs '" << c.a << "'";
  }
}

TEST(Ascii, TrimRemovesTheGivenBytesAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view chars;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"  \t x = 1;\r\n ", base::kWhitespace, "x = 1;"},
      {" \t ", base::kWhitespace, ""},
      {"", base::kWhitespace, ""},
      {"a b", base::kWhitespace, "a b"},
      {"\v\fa\v\f", base::kWhitespace, "a"},
      {" \t gzip \t", base::kSpaceAndTab, "gzip"},
      {"\r\ngzip\r\n", base::kSpaceAndTab, "\r\ngzip\r\n"},  // header values keep CR LF
      {" \t", base::kSpaceAndTab, ""},
      {"\xC2\xA0x\xC2\xA0", base::kWhitespace, "\xC2\xA0x\xC2\xA0"},  // no-break space stays
  };
  for (const Case& c : cases) {
    // PrintToString escapes control bytes, which keeps tabs and line ends readable in a failure
    // message.
    EXPECT_EQ(base::trim(c.text, c.chars), c.trimmed) << ::testing::PrintToString(c.text);
  }
  EXPECT_EQ(base::trim("\n x \n"), "x");  // all ASCII whitespace by default
}

}  // namespace
