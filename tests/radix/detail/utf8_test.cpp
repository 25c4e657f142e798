#include "radix/detail/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "utf8_cases.hpp"

namespace {

using radix::detail::match_char;

TEST(Utf8, MatchReadsEveryCaseAsTheDecoderDoes) {
  constexpr std::string_view kWrittenOut = "\xEF\xBF\xBD";  // U+FFFD
  for (const auto& c : utf8_cases::kCases) {
    SCOPED_TRACE(std::string(c.label) + ": " + ::testing::PrintToString(c.bytes));
    // Itself, with its own size on both sides
    const auto self = match_char(c.bytes, 0, c.bytes, 0);
    ASSERT_TRUE(self);
    EXPECT_EQ(self.a, c.size);
    EXPECT_EQ(self.b, c.size);
    // A written-out U+FFFD equals every ill-formed byte, and itself
    const auto replacement = match_char(c.bytes, 0, kWrittenOut, 0);
    EXPECT_EQ(static_cast<bool>(replacement), c.code == 0xFFFD);
    if (replacement) {
      EXPECT_EQ(replacement.a, c.size);
    }
    // So does another ill-formed byte
    EXPECT_EQ(static_cast<bool>(match_char(c.bytes, 0, "\xFF", 0)), c.code == 0xFFFD);
  }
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
