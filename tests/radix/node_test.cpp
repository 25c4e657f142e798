/*
 * Checks that a node works out its kind and priority from its key, and that siblings are ordered
 * by those two values. The kind comes from the first ':' or '*' in the key, and the priority is
 * the number of bytes before it, or the whole length when there is none. Sorting a parent's
 * children then puts static text first, named parameters next and catch-alls last.
 */
#include "radix/node.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using radix::Kind;
using Node = radix::Node<int>;

// "users/:id" has six bytes before the colon, so it is Named with priority 6. In "a*b:c" the star
// comes first and makes the key Glob, whatever follows.
TEST(Node, DerivesKindAndPriorityFromTheFirstPlaceholder) {
  struct Case {
    std::string key;
    Kind kind;
    std::int32_t priority;
  };
  const std::vector<Case> cases = {
      {"", Kind::Normal, 0},
      {"/get/users", Kind::Normal, 10},
      {"users/:id", Kind::Named, 6},
      {":id", Kind::Named, 0},
      {"*path", Kind::Glob, 0},
      {"/files/*path", Kind::Glob, 7},
      {"a*b:c", Kind::Glob, 1},
      {"a:b*c", Kind::Named, 1},
      {"caf\xC3\xA9", Kind::Normal, 5},  // bytes, not characters
      {"\xC3\xA9:x", Kind::Named, 2},
      {"\xFF:x", Kind::Named, 1},
  };
  for (const Case& c : cases) {
    const Node node(c.key);
    EXPECT_EQ(node.kind(), c.kind) << "key=" << ::testing::PrintToString(c.key);
    EXPECT_EQ(node.priority(), c.priority) << "key=" << ::testing::PrintToString(c.key);
  }
}

// Kind and priority must follow each key change, or a later sort would place the node by its old
// key.
TEST(Node, SetKeyRecomputesKindAndPriority) {
  Node node(":id");
  node.set_key("users");
  EXPECT_EQ(node.key(), "users");
  EXPECT_EQ(node.kind(), Kind::Normal);
  EXPECT_EQ(node.priority(), 5);
  node.set_key("x/*rest");
  EXPECT_EQ(node.kind(), Kind::Glob);
  EXPECT_EQ(node.priority(), 2);
  node.set_key("");
  EXPECT_EQ(node.kind(), Kind::Normal);
  EXPECT_EQ(node.priority(), 0);
}

TEST(Node, StartsWithoutPayloadOrChildren) {
  const Node plain("a");
  EXPECT_FALSE(plain.has_payload());
  EXPECT_EQ(plain.payload(), nullptr);
  EXPECT_FALSE(plain.placeholder());
  EXPECT_TRUE(plain.children().empty());

  const Node full("a", 7, true);
  ASSERT_TRUE(full.has_payload());
  EXPECT_EQ(*full.payload(), 7);
  EXPECT_TRUE(full.placeholder());
}

// A longer static prefix is more specific, so it goes first within a kind. The text itself does
// not count: "a" and "b" compare as equivalent.
TEST(Node, OrdersByKindThenByLargerPriority) {
  EXPECT_TRUE(Node("zzzzzz") < Node(":a"));
  EXPECT_TRUE(Node(":a") < Node("*a"));
  EXPECT_TRUE(Node("users/:id") < Node(":id"));  // both Named: larger priority first
  EXPECT_TRUE(Node("abc") < Node("a"));
  EXPECT_TRUE(std::is_eq(Node("a") <=> Node("b")));
}

TEST(Node, SortIsStableAndDoesNotDescend) {
  Node parent("/");
  for (const char* key : {":id", "*path", "a", "users", "b", "x/:y"}) {
    parent.children().emplace_back(key);
  }
  Node& first = parent.children()[2];  // "a", given children out of order
  first.children().emplace_back(":late");
  first.children().emplace_back("early");

  // "a" and "b" tie and must keep their insertion order. The sort moves "a" from index 2 to index
  // 1, so the test fetches it again below instead of using the earlier reference.
  parent.sort();

  std::vector<std::string> keys;
  for (const Node& child : parent.children()) keys.push_back(child.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"users", "a", "b", "x/:y", ":id", "*path"}));
  const Node& a = parent.children()[1];
  ASSERT_EQ(a.key(), "a");
  EXPECT_EQ(a.children()[0].key(), ":late");
}

}  // namespace
