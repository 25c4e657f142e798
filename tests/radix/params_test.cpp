/*
 * Checks a string map that remembers insertion order. Setting a name again changes its value but
 * not its position, and lookups return a pointer so that an absent name differs from an empty
 * value.
 */
#include "radix/params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Copies the pairs in iteration order, so comparing the vectors checks order as well as content.
std::vector<std::pair<std::string, std::string>> entries(const radix::Params& params) {
  return {params.begin(), params.end()};
}

TEST(Params, KeepsFirstInsertionOrderAndReplacesInPlace) {
  radix::Params params;
  params.set("id", "1");
  params.set("name", "bob");
  params.set("id", "2");
  params.set("empty", "");
  EXPECT_EQ(entries(params), (std::vector<std::pair<std::string, std::string>>{
                                 {"id", "2"}, {"name", "bob"}, {"empty", ""}}));
  // Four calls to set leave three entries, since "id" was set twice.
  EXPECT_EQ(params.size(), 3u);
}

TEST(Params, GetTellsAbsentFromEmpty) {
  radix::Params params{{"empty", ""}};
  ASSERT_NE(params.get("empty"), nullptr);
  EXPECT_EQ(*params.get("empty"), "");
  EXPECT_EQ(params.get("missing"), nullptr);
  EXPECT_TRUE(params.contains("empty"));
  EXPECT_FALSE(params.contains("missing"));
  EXPECT_FALSE(params.empty());
  params.clear();
  EXPECT_TRUE(params.empty());
}

TEST(Params, CopiesAreIndependent) {
  radix::Params original{{"a", "1"}};
  radix::Params copy = original;
  copy.set("a", "2");
  EXPECT_EQ(*original.get("a"), "1");
  EXPECT_NE(original, copy);
  // Equality goes by content, so restoring the old value makes the two equal again.
  copy.set("a", "1");
  EXPECT_EQ(original, copy);
}

}  // namespace
