/*
 * Checks percent_encode and percent_decode for both kinds of URL text. Single bytes are compared
 * with an expectation computed here, whole texts with written-out tables, and a final round trip
 * feeds the encoder's output back to the decoder under the same kind. The kinds differ in which
 * punctuation stays literal, and only the form kind turns a space into a plus and back.
 */
#include "base/percent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using base::UrlText;

std::string every_byte() {
  std::string all;
  // The counter is an int because an 8-bit char never reaches 256 and the loop would not end.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  return all;
}

TEST(Percent, EachFormKeepsItsOwnCharacters) {
  struct Case {
    UrlText kind;
    std::string_view kept;  // besides ASCII letters and digits
  };
  const Case cases[] = {{UrlText::kPath, "-._~/"}, {UrlText::kForm, "-._*"}};
  for (const Case& c : cases) {
    for (int i = 0; i < 256; ++i) {
      const char byte = static_cast<char>(i);
      const bool alnum = (i >= '0' && i <= '9') || (i >= 'A' && i <= 'Z') || (i >= 'a' && i <= 'z');
      std::string expected;
      // The view over the literal excludes its terminator, so byte 0 is not found here and is
      // expected as %00.
      if (alnum || c.kept.find(byte) != std::string_view::npos) {
        expected = std::string(1, byte);
      } else if (byte == ' ' && c.kind == UrlText::kForm) {
        expected = "+";
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        // Indexes with i, not byte, since a char may be negative. For '+', 43 >> 4 is 2 and 43 &
        // 15 is 11, giving %2B.
        expected = {'%', kHex[i >> 4], kHex[i & 15]};
      }
      EXPECT_EQ(base::percent_encode(std::string(1, byte), c.kind), expected)
          << "byte " << i << " kept " << c.kept;
    }
  }
}

TEST(Percent, EncodesWholeTexts) {
  struct Case {
    std::string text;
    UrlText kind;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"", UrlText::kPath, ""},
      {"/docs/a b+c.txt", UrlText::kPath, "/docs/a%20b%2Bc.txt"},
      {"/caf\xC3\xA9/~me", UrlText::kPath, "/caf%C3%A9/~me"},
      {"100%", UrlText::kPath, "100%25"},
      {"a b&c=d", UrlText::kForm, "a+b%26c%3Dd"},
      {"/x~y*", UrlText::kForm, "%2Fx%7Ey*"},
      {std::string("\0\xFF", 2), UrlText::kForm, "%00%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::percent_encode(c.text, c.kind), c.encoded) << c.text;
  }
}

TEST(Percent, DecodesHexPairsAndLeavesOtherPercentSigns) {
  struct Case {
    std::string text;
    UrlText kind;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"", UrlText::kPath, ""},
      {"a%2Fb%2fc", UrlText::kPath, "a/b/c"},
      {"a+b", UrlText::kPath, "a+b"},
      {"a+b", UrlText::kForm, "a b"},
      {"%2B+", UrlText::kForm, "+ "},
      {"100%", UrlText::kForm, "100%"},
      {"%4g%4", UrlText::kPath, "%4g%4"},
      {"x%2541", UrlText::kPath, "x%41"},  // decoded once only
      {"a%00b", UrlText::kPath, std::string("a\0b", 3)},
      {"%C3%A9%ff", UrlText::kForm, "\xC3\xA9\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::percent_decode(c.text, c.kind), c.decoded) << c.text;
  }
}

TEST(Percent, DecodingUndoesEncoding) {
  // The literal %41 must be encoded as %2541; left alone, it would come back as the letter A.
  const std::string all = every_byte() + " a+b %41 ";
  for (const UrlText kind : {UrlText::kPath, UrlText::kForm}) {
    EXPECT_EQ(base::percent_decode(base::percent_encode(all, kind), kind), all);
  }
}

}  // namespace
