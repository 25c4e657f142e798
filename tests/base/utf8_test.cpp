/*
 * Runs the shared table of byte sequences through decode and well_formed, first alone and then
 * framed by ASCII letters. Further tests shorten the view inside a character and check whole texts
 * that mix good and bad sequences.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "utf8_cases.hpp"

namespace {

using base::utf8::decode;

// The router decodes keys in constant expressions.
static_assert(decode("\xC3\xA9", 0).code == 0xE9 && decode("\xC3\xA9", 0).size == 2);
static_assert(!base::utf8::well_formed("\xED\xA0\x80"));

TEST(Utf8, DecodesWellFormedAndReplacesEachIllFormedByte) {
  for (const auto& c : utf8_cases::kCases) {
    SCOPED_TRACE(std::string(c.label) + ": " + ::testing::PrintToString(c.bytes));
    const base::utf8::Char got = decode(c.bytes, 0);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.size, c.size);
    EXPECT_EQ(got.well_formed(), c.well_formed());
    // The same character in the middle of a text
    const std::string framed = "x" + c.bytes + "y";
    // Offset 1 skips the x. The y after the case is no continuation byte, so a truncated sequence
    // stays ill-formed: C3 followed by y still yields one replaced byte.
    EXPECT_EQ(decode(framed, 1).code, c.code);
    EXPECT_EQ(decode(framed, 1).size, c.size);
    // Well-formed cases hold exactly one character
    EXPECT_EQ(base::utf8::well_formed(c.bytes), c.well_formed());
  }
}

TEST(Utf8, NeverReadsPastTheEndOfTheView) {
  // Each shorter view of a well-formed character still has its bytes behind it.
  for (const auto& c : utf8_cases::kCases) {
    if (!c.well_formed()) continue;
    for (std::size_t size = 1; size < c.size; ++size) {
      // For E2 82 AC the views hold one and two bytes. A decoder that ignored the view's size
      // would find the remaining bytes in memory and return U+20AC.
      const std::string_view cut(c.bytes.data(), size);
      const base::utf8::Char got = decode(cut, 0);
      EXPECT_EQ(got.code, base::utf8::kReplacementChar) << c.label << ", first " << size;
      EXPECT_EQ(got.size, 1u) << c.label << ", first " << size;
    }
  }
}

TEST(Utf8, WellFormedLooksAtEveryCharacter) {
  struct Case {
    std::string text;
    bool well_formed;
  };
  const Case cases[] = {
      {"", true},
      {"plain /path", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"caf\xC3\xA9 \xE2\x82", false},
      {"ok\xC0\xAFok", false},
      {std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::utf8::well_formed(c.text), c.well_formed) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
