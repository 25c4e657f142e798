/*
 * Runs three key comparisons over tables of text pairs, where each row holds the two arguments and
 * the expected answer. The order of the arguments matters in the first two tests, so several pairs
 * appear both ways round. All three tables include different ill-formed bytes that must compare
 * equal, because the comparison works on decoded characters and not on raw bytes.
 */
#include "radix/detail/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct PairCase {
  std::string a;
  std::string b;
  bool expected;
};

// The first argument is the new key and decides how far to read. ":id" against ":identifier" is
// used up after three characters and passes, while ":identifier" against ":id" still has
// "entifier" left and fails.
TEST(SameKey, IsOneSidedAndStopsAtTheSegmentEnd) {
  const std::vector<PairCase> cases = {
      {":id", ":id", true},
      {":id", ":identifier", true},  // the new key's reading ends first
      {":identifier", ":id", false},
      {":id/x", ":id", true},
      {":id", ":id/edit", true},
      {":id/x", ":id/y", true},  // only the first segment counts
      {":name", ":id", false},
      {":name/x", ":id/x", false},
      {":i\x80", ":i\x81", true},  // bad bytes read alike
      {":\xC3\xA9", ":\xC3\xA8", false},
  };
  for (const PairCase& c : cases) {
    EXPECT_EQ(radix::detail::same_key(c.a, c.b), c.expected)
        << "new=" << ::testing::PrintToString(c.a) << " existing=" << ::testing::PrintToString(c.b);
  }
}

// Past its first character, the key is read only up to a '/', ':' or '*'. So "users" against "u*x"
// compares just the "u" and passes.
TEST(SharedKey, ComparesTheStaticTextUpToTheFirstMarker) {
  const std::vector<PairCase> cases = {
      {"users", "users", true},
      {"post", "po", true},   // rest may go on past the key
      {"po", "post", false},  // but may not stop short of it
      {"users/1", "users", true},
      {"users", "users/new", true},
      {"users/1", "users/new", true},
      {"usersX", "users", true},
      {"x", "y", false},
      {"abc", "/x", false},  // key starts with a marker that rest lacks
      {"/abc", "/x", true},
      {"42", ":id", false},
      {":id", "users", false},
      {"users", "u*x", true},
      {"ab", "a:b", true},
      {"\x80z", "\x81z", true},
      {"\x80", "\xEF\xBF\xBD", true},
      {"caf\xC3\xA9", "cafe", false},
  };
  for (const PairCase& c : cases) {
    EXPECT_EQ(radix::detail::shared_key(c.a, c.b), c.expected)
        << "rest=" << ::testing::PrintToString(c.a) << " key=" << ::testing::PrintToString(c.b);
  }
}

// Two empty texts match, but an empty text against "a" does not.
TEST(SameFirstChar, TreatsTwoEmptyTextsAsEqual) {
  const std::vector<PairCase> cases = {
      {"", "", true},     {"", "a", false},        {"a", "", false},
      {"ab", "ac", true}, {"\x80", "\x81x", true}, {"\xC3\xA9", "e", false},
  };
  for (const PairCase& c : cases) {
    EXPECT_EQ(radix::detail::same_first_char(c.a, c.b), c.expected)
        << "a=" << ::testing::PrintToString(c.a) << " b=" << ::testing::PrintToString(c.b);
  }
}

}  // namespace
