#include "radix/detail/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using radix::detail::char_at;
using radix::detail::kReplacementChar;
using radix::detail::match_char;

TEST(Utf8, DecodesWellFormedAndReplacesEachBadByte) {
  struct Case {
    std::string text;
    char32_t code;
    std::uint32_t size;
  };
  const std::vector<Case> cases = {
      {"a", U'a', 1},
      {"\x7f", 0x7f, 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", kReplacementChar, 1},  // lone continuation byte
      {"\xBF", kReplacementChar, 1},
      {"\xC0\xAF", kReplacementChar, 1},  // overlong '/'
      {"\xC1\xBF", kReplacementChar, 1},
      {"\xE0\x80\xAF", kReplacementChar, 1},  // overlong, three bytes
      {"\xF0\x80\x80\xAF", kReplacementChar, 1},
      {"\xED\xA0\x80", kReplacementChar, 1},      // surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacementChar, 1},
      {"\xFF", kReplacementChar, 1},
      {"\xC3", kReplacementChar, 1},  // cut short at the end
      {"\xE2\x82", kReplacementChar, 1},
      {"\xC3(", kReplacementChar, 1},  // not followed by a continuation
      {"\xE2\x82/", kReplacementChar, 1},
  };
  for (const Case& c : cases) {
    const auto got = char_at(c.text, 0);
    EXPECT_EQ(got.code, c.code) << "text=" << ::testing::PrintToString(c.text);
    EXPECT_EQ(got.size, c.size) << "text=" << ::testing::PrintToString(c.text);
  }
}

TEST(Utf8, ReadsAtAnOffsetWithoutPassingTheEnd) {
  const std::string text = "x\xC3\xA9y\xE2";
  EXPECT_EQ(char_at(text, 1).code, 0xE9u);
  EXPECT_EQ(char_at(text, 3).code, U'y');
  EXPECT_EQ(char_at(text, 4).code, kReplacementChar);
  EXPECT_EQ(char_at(text, 4).size, 1u);
}

TEST(Utf8, MatchComparesCodePointsAndReportsBothSizes) {
  struct Case {
    std::string a;
    std::string b;
    std::uint32_t size_a;  // 0: no match
    std::uint32_t size_b;
  };
  const std::vector<Case> cases = {
      {"a", "a", 1, 1},
      {"a", "b", 0, 0},
      {"/", "/", 1, 1},
      {"\xC3\xA9", "\xC3\xA9", 2, 2},
      {"\xC3\xA9", "e", 0, 0},
      {"e", "\xC3\xA9", 0, 0},
      {"\x80", "\x81", 1, 1},          // two different bad bytes read alike
      {"\x80", "\xEF\xBF\xBD", 1, 3},  // a bad byte reads as a written-out U+FFFD
      {"\xC3\xA9", "\xC3\xA8", 0, 0},
      {"\xC3", "\xC3\xA9", 0, 0},
  };
  for (const Case& c : cases) {
    const auto m = match_char(c.a, 0, c.b, 0);
    EXPECT_EQ(static_cast<bool>(m), c.size_a != 0)
        << "a=" << ::testing::PrintToString(c.a) << " b=" << ::testing::PrintToString(c.b);
    if (m) {
      EXPECT_EQ(m.a, c.size_a) << "a=" << ::testing::PrintToString(c.a);
      EXPECT_EQ(m.b, c.size_b) << "b=" << ::testing::PrintToString(c.b);
    }
  }
}

}  // namespace
