/*
 * Checks a radix tree of route keys through its dump, its lookups and the errors it raises. Adding
 * a key splits nodes at the shared prefix and keeps siblings sorted, and a lookup then walks those
 * siblings in order, backing out of a branch that fails. Most tests store each key as its own
 * payload, so a result names the key it matched. Parameters are compared even when nothing is
 * found, because abandoned branches leave theirs behind.
 */
#include "radix/tree.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "utf8_cases.hpp"

namespace {

using Tree = radix::Tree<std::string>;
using Entries = std::vector<std::pair<std::string, std::string>>;

// A tree whose payload for each key is the key itself, so a lookup shows which
// key it matched.
Tree tree_of(const std::vector<std::string>& keys) {
  // Keys go in one by one in the given order, which shows in the tree because siblings of equal
  // rank keep it. A clash throws out of this helper and fails the calling test.
  Tree tree;
  for (const std::string& key : keys) tree.add(key, key);
  return tree;
}

std::string show(const std::vector<std::string>& keys) { return ::testing::PrintToString(keys); }

Entries entries(const radix::Params& params) { return {params.begin(), params.end()}; }

TEST(Tree, StartsWithAPlaceholderRoot) {
  const Tree tree;
  const auto& root = tree.root();
  EXPECT_TRUE(root.placeholder());
  EXPECT_EQ(root.key(), "");
  EXPECT_FALSE(root.has_payload());
  EXPECT_EQ(root.kind(), radix::Kind::Normal);
  EXPECT_EQ(root.priority(), 0);
  EXPECT_TRUE(root.children().empty());
  // A tree without keys must answer any of these paths, the empty one included, with an empty
  // result.
  for (const char* path : {"", "/", "/get/a"}) {
    const auto result = tree.find(path);
    EXPECT_FALSE(result.found()) << "path=" << path;
    EXPECT_TRUE(result.params().empty()) << "path=" << path;
  }
}

// The first key takes over the root itself instead of becoming a child of the empty one. In a
// dump, a star marks a node with a payload, and each level is indented by two spaces.
TEST(Tree, FirstKeyReplacesThePlaceholderRoot) {
  const Tree tree = tree_of({"/get/a"});
  EXPECT_FALSE(tree.root().placeholder());
  EXPECT_EQ(tree.dump(), "'/get/a' *\n");
}

// Expected dumps list siblings in sorted order, not in the order they were added. For "/get/:id"
// and "/get/:name" the shared text is "/get/:", which leaves the static pieces "id" and "name";
// "name" goes first because its priority is 4 against 2.
TEST(Tree, AddShapesTheTree) {
  struct Case {
    std::vector<std::string> keys;
    std::string dump;
  };
  const std::vector<Case> cases = {
      {{"/get/a", "/get/b"}, "'/get/'\n  'a' *\n  'b' *\n"},
      {{"/get/b", "/get/a"}, "'/get/'\n  'b' *\n  'a' *\n"},  // equal: insertion order
      {{"/get/users", "/get/:id"}, "'/get/'\n  'users' *\n  ':id' *\n"},
      {{"/get/:id", "/get/users"}, "'/get/'\n  'users' *\n  ':id' *\n"},
      // A split inside a parameter name, at the root where no clash test runs.
      {{"/get/:id", "/get/:name"}, "'/get/:'\n  'name' *\n  'id' *\n"},
      {{"/get/*path", "/get/:id", "/get/users"}, "'/get/'\n  'users' *\n  ':id' *\n  '*path' *\n"},
      {{"/get/users", "/get/users/:id", "/get/users/:id/posts", "/get/usersX"},
       "'/get/users' *\n  'X' *\n  '/:id' *\n    '/posts' *\n"},
      // The path ends at the split point: the split node takes the payload.
      {{"/get/users/new", "/get/users"}, "'/get/users' *\n  '/new' *\n"},
      // A new :id fits an existing :identifier and splits it.
      {{"/get/users", "/get/:identifier", "/get/:id"},
       "'/get/'\n  'users' *\n  ':id' *\n    'entifier' *\n"},
      {{"/get/users/:id/posts", "/get/users/new", "/get/users/:id"},
       "'/get/users/'\n  'new' *\n  ':id' *\n    '/posts' *\n"},
      // Keys that share nothing with the root: it becomes an empty key above both.
      {{"/a", "b"}, "''\n  '/a' *\n  'b' *\n"},
      {{"/a", ""}, "'' *\n  '/a' *\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree_of(c.keys).dump(), c.dump) << "keys=" << show(c.keys);
  }
}

// Both roots end up with priority 5 but for different reasons. "/get/:" has five bytes before its
// colon, while "/get/" has no placeholder and counts its whole length. The child "name" is Normal,
// because the colon stayed in the parent.
TEST(Tree, SplitNodesGetKindAndPriorityOfTheirNewKey) {
  const Tree named = tree_of({"/get/:id", "/get/:name"});
  EXPECT_EQ(named.root().kind(), radix::Kind::Named);
  EXPECT_EQ(named.root().priority(), 5);
  EXPECT_EQ(named.root().children()[0].kind(), radix::Kind::Normal);

  const Tree plain = tree_of({"/get/:id", "/get/users"});
  EXPECT_EQ(plain.root().kind(), radix::Kind::Normal);
  EXPECT_EQ(plain.root().priority(), 5);
}

// When found is false the payload is not looked at, so those rows leave it empty, but params must
// still be exact.
struct FindCase {
  std::vector<std::string> keys;
  std::string path;
  bool found;
  std::string payload;  // the key that matched
  Entries params;
};

// Each case gets its own tree, so no row depends on another.
void check(const std::vector<FindCase>& cases) {
  for (const FindCase& c : cases) {
    const Tree tree = tree_of(c.keys);
    const auto result = tree.find(c.path);
    const std::string where = "keys=" + show(c.keys) + " path=" + ::testing::PrintToString(c.path);
    EXPECT_EQ(result.found(), c.found) << where;
    // Reading the payload of an empty result throws, so it is read only when the lookup succeeded;
    // a wrong found value has already been reported above.
    if (result.found() && c.found) {
      EXPECT_EQ(result.payload(), c.payload) << where;
    }
    EXPECT_EQ(entries(result.params()), c.params) << where;
  }
}

// A named parameter takes one segment and leaves the rest to be matched. "/post/abc/def" records
// strategy as "abc", then has "/def" left over and fails. An empty segment is accepted in the
// middle, as in "/get//edit", but "/post/" does not match "/post/:strategy" and records nothing.
TEST(TreeFind, MatchesStaticNamedAndCatchAllKeys) {
  check({
      {{"/post/:strategy"}, "/post/abc", true, "/post/:strategy", {{"strategy", "abc"}}},
      {{"/post/:strategy"}, "/post/a%20b", true, "/post/:strategy", {{"strategy", "a%20b"}}},
      {{"/post/:strategy"}, "/post/abc/def", false, "", {{"strategy", "abc"}}},
      {{"/post/:strategy"}, "/post/", false, "", {}},
      {{"/post/:strategy"}, "/get/abc", false, "", {}},
      {{"/get/:id"}, "/get/42", true, "/get/:id", {{"id", "42"}}},
      {{"/get/:id"}, "/get/42/x", false, "", {{"id", "42"}}},
      {{"/get/:id/edit"}, "/get//edit", true, "/get/:id/edit", {{"id", ""}}},
      {{"/get/:id/edit"}, "/get/7/edit", true, "/get/:id/edit", {{"id", "7"}}},
      {{"/get/:id/edit"}, "/get/7/view", false, "", {{"id", "7"}}},
      {{"/get/:a/:b"}, "/get/1/2", true, "/get/:a/:b", {{"a", "1"}, {"b", "2"}}},
      {{"/get/files/*path"}, "/get/files/a/b.txt", true, "/get/files/*path", {{"path", "a/b.txt"}}},
      {{"/get/a"}, "", false, "", {}},
      {{"/get/a"}, "/get/ab", false, "", {}},
      {{"/get/ab"}, "/get/a", false, "", {}},
  });
}

TEST(TreeFind, PrefersStaticThenNamedThenCatchAllAndBacktracks) {
  // Listed in the reverse of the preferred order, so the lookups pass only if the tree sorts its
  // children itself.
  const std::vector<std::string> mixed = {"/get/*path", "/get/:id", "/get/users"};
  // For "/get/42/x" the ":id" child is tried first and records "42", but "/x" is left over. The
  // search backs out and "*path" takes "42/x", which is why both parameters are in the result.
  // Where both branches use the name id, the later value "users" replaces "7" and keeps the first
  // position.
  check({
      {mixed, "/get/users", true, "/get/users", {}},
      {mixed, "/get/42", true, "/get/:id", {{"id", "42"}}},
      {mixed, "/get/42/x", true, "/get/*path", {{"id", "42"}, {"path", "42/x"}}},
      {{"/get/users", "/get/:id"}, "/get/usersX", true, "/get/:id", {{"id", "usersX"}}},
      {{"/get/users/new", "/get/:id/edit"},
       "/get/users/edit",
       true,
       "/get/:id/edit",
       {{"id", "users"}}},
      {{"/get/files/*path", "/get/files/list"}, "/get/files/list", true, "/get/files/list", {}},
      {{"/get/files/*path", "/get/files/list"},
       "/get/files/list/x",
       true,
       "/get/files/*path",
       {{"path", "list/x"}}},
      // An abandoned branch leaves its parameters; a later one replaces in place.
      {{"/get/users/:name/x", "/get/:id/bob/y"},
       "/get/users/bob/y",
       true,
       "/get/:id/bob/y",
       {{"name", "bob"}, {"id", "users"}}},
      {{"/get/users/:id/x", "/get/:id/:n/y"},
       "/get/users/7/y",
       true,
       "/get/:id/:n/y",
       {{"id", "users"}, {"n", "7"}}},
      {{"/get/users/:name/x", "/get/:id/y"},
       "/get/users/bob/y",
       false,
       "",
       {{"name", "bob"}, {"id", "users"}}},
      // A static child whose text the path stops short of is not entered.
      {{"/get/post", "/get/:id"}, "/get/po", true, "/get/:id", {{"id", "po"}}},
  });
}

// A path equal to the root's whole key matches as plain text, so no parameter is recorded. Adding
// "/get/users" shortens the root to "/get/", and ":id" in the path is then an ordinary segment
// captured by the parameter.
TEST(TreeFind, LiteralKeyMatchesOnlyAtTheRoot) {
  check({
      {{"/get/:id"}, "/get/:id", true, "/get/:id", {}},
      {{"/get/files/*path"}, "/get/files/*path", true, "/get/files/*path", {}},
      {{"/get/users", "/get/:id"}, "/get/:id", true, "/get/:id", {{"id", ":id"}}},
  });
}

// A single slash at the end may be missing or extra on either side, but "/get/users//" has two and
// fails. The slash is not part of a captured value: "/get/42/" gives "42". With "/get/users" and
// "/get/:id" both stored, "/get/users/" still goes to the static key.
TEST(TreeFind, TrailingSlashes) {
  const std::vector<std::string> interior = {"/get/users/", "/get/usersX"};
  check({
      {{"/get/:id"}, "/get/42/", true, "/get/:id", {{"id", "42"}}},
      {{"/get/users"}, "/get/users/", true, "/get/users", {}},
      {{"/get/users/"}, "/get/users", true, "/get/users/", {}},
      {{"/get/users", "/get/:id"}, "/get/users/", true, "/get/users", {}},
      {{"/get/users"}, "/get/users//", false, "", {}},
      // The request's trailing slash stops at /get/users, which holds no payload.
      {interior, "/get/users/", false, "", {}},
      {interior, "/get/users", false, "", {}},
      {interior, "/get/usersX", true, "/get/usersX", {}},
  });
}

// A catch-all may capture nothing, and the slash before it may be missing too, so "/get/files"
// matches with an empty path. "/get/file" stops inside the static text and fails. A bare star
// stores its value under an empty name.
TEST(TreeFind, CatchAllMatchesAnEmptyRest) {
  check({
      {{"/get/files/*path"}, "/get/files/", true, "/get/files/*path", {{"path", ""}}},
      {{"/get/files/*path"}, "/get/files", true, "/get/files/*path", {{"path", ""}}},
      {{"/get/files/*path"}, "/get/file", false, "", {}},
      {{"/get/*"}, "/get/x", true, "/get/*", {{"", "x"}}},
  });
}

// Matching compares decoded characters, but captured values keep the request's raw bytes: id is
// "\xFF\xFE", not two replacement characters.
TEST(TreeFind, ReadsUtf8AsCodePoints) {
  check({
      {{"/get/caf\xC3\xA9"}, "/get/caf\xC3\xA9", true, "/get/caf\xC3\xA9", {}},
      {{"/get/caf\xC3\xA9"}, "/get/cafe", false, "", {}},
      // Two different bad bytes at the same place compare equal.
      {{"/get/a\x80"}, "/get/a\x81", true, "/get/a\x80", {}},
      {{"/get/a\x80"}, "/get/a\xEF\xBF\xBD", true, "/get/a\x80", {}},
      {{"/get/a\x80/x", "/get/:id"}, "/get/a\xFF/x", true, "/get/a\x80/x", {}},
      {{"/get/a\x80"}, "/get/a\xC3\xA9", false, "", {}},
      {{"/get/:id"}, "/get/\xFF\xFE", true, "/get/:id", {{"id", "\xFF\xFE"}}},
      {{"/get/\xE2\x82"}, "/get/\xE2\x82", true, "/get/\xE2\x82", {}},
  });
}

// Each case inside a key, found by its own bytes, and by a written-out U+FFFD in
// place of its first character exactly when that character is ill-formed.
TEST(TreeFind, ReadsEveryUtf8CaseAsTheDecoderDoes) {
  for (const auto& c : utf8_cases::kCases) {
    SCOPED_TRACE(std::string(c.label) + ": " + ::testing::PrintToString(c.bytes));
    const std::string key = "/get/" + c.bytes + "/end";
    // The second key forces a split, so the lookup has to pass from a parent to a child to reach
    // the key under test.
    const Tree tree = tree_of({key, "/get/other"});
    const auto same = tree.find(key);
    ASSERT_TRUE(same.found());
    EXPECT_EQ(same.payload(), key);
    // Only the bytes of the first character are cut off. Any bytes after it stay, so they still
    // have to match.
    const std::string replaced = "/get/\xEF\xBF\xBD" + c.bytes.substr(c.size) + "/end";
    EXPECT_EQ(tree.find(replaced).found(), c.code == 0xFFFD);
  }
}

TEST(TreeFind, NeverThrowsAndFindsEveryStaticKey) {
  // The fixed seed repeats the same keys and paths on each run. The numbers are reduced with %
  // because the output of std::mt19937 is the same on every standard library, while that of the
  // distribution classes is not.
  std::mt19937 rng(12345);
  // Text is drawn byte by byte from these eleven, so multi-byte characters come out whole, cut
  // short or out of order, mixed with markers and slashes.
  const std::string alphabet = std::string("ab/:*") + "\x80\xC3\xA9\xEF\xBF\xBD";
  const auto random_text = [&](std::size_t max_len) {
    std::string text;
    const std::size_t len = rng() % (max_len + 1);
    for (std::size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    return text;
  };

  // Arbitrary keys, clashes allowed: whatever is stored, lookups never throw.
  Tree messy;
  for (int i = 0; i < 200; ++i) {
    std::string key = "/";
    key += random_text(12);
    // Clashes are expected among random keys and are skipped. An exception of another type is not
    // caught and fails the test.
    try {
      messy.add(key, "x");
    } catch (const errors::Error&) {
    }
  }
  for (int i = 0; i < 3000; ++i) {
    // Unlike the keys, these paths need not start with a slash and may be empty.
    const std::string path = random_text(20);
    EXPECT_NO_THROW(messy.find(path)) << ::testing::PrintToString(path);
  }

  // Static ASCII keys without a trailing slash: each finds itself.
  std::set<std::string> keys;
  // The set drops repeats, so the loop runs until 300 different keys exist and none of the adds
  // below can be a duplicate.
  while (keys.size() < 300) {
    std::string key = "/";
    const std::size_t len = 1 + rng() % 10;
    for (std::size_t i = 0; i < len; ++i) key += "ab/"[rng() % 3];
    // A key ending in a slash is left out because its lookup may stop at the node before the
    // slash, as TrailingSlashes shows.
    if (key.back() != '/') keys.insert(key);
  }
  Tree tree;
  for (const std::string& key : keys) tree.add(key, key);
  for (const std::string& key : keys) {
    const auto result = tree.find(key);
    // Stops at the first miss and prints the whole tree, since the shape depends on all the keys
    // together.
    ASSERT_TRUE(result.found()) << "key=" << key << "\n" << tree.dump();
    EXPECT_EQ(result.payload(), key);
    EXPECT_TRUE(result.params().empty()) << "key=" << key;
  }
}

struct ErrorCase {
  std::vector<std::string> keys;
  std::string bad_key;
  bool shared;  // SharedKeyError, else DuplicateError
  std::string message;
};

// Messages quote the part of the key left at the level of the clash, not the full key: with
// "/get/a" and "/get/b" stored, the second "/get/a" is reported as 'a'. The shared cases all store
// a static sibling as well, which makes ":id" a child; alone in the root it would be split instead
// of refused.
TEST(TreeAdd, ClashesRaiseWithRelativeKeysAndChangeNothing) {
  const std::vector<ErrorCase> cases = {
      {{"/get/a"}, "/get/a", false, "Duplicate trail found '/get/a'"},
      {{"/get/a", "/get/b"}, "/get/a", false, "Duplicate trail found 'a'"},
      {{"/get/users", "/get/:id"}, "/get/:id", false, "Duplicate trail found ':id'"},
      {{"/get/users/:id/posts", "/get/users/new", "/get/users/:id"},
       "/get/users/:id/posts",
       false,
       "Duplicate trail found '/posts'"},
      {{"/get/files/*path"}, "/get/files/*path", false, "Duplicate trail found '/get/files/*path'"},
      {{"/get/a\x80"}, "/get/a\x81", false, "Duplicate trail found '/get/a\x81'"},
      {{"/get/users", "/get/:id"},
       "/get/:name",
       true,
       "Tried to place key ':name' at same level as ':id'"},
      {{"/get/users", "/get/:id"},
       "/get/:identifier",
       true,
       "Tried to place key ':identifier' at same level as ':id'"},
      {{"/get/users", "/get/:id/x"},
       "/get/:name/x",
       true,
       "Tried to place key ':name/x' at same level as ':id/x'"},
      {{"/get/users/:id/posts", "/get/users/new"},
       "/get/users/:uid/comments",
       true,
       "Tried to place key ':uid/comments' at same level as ':id/posts'"},
  };
  for (const ErrorCase& c : cases) {
    Tree tree = tree_of(c.keys);
    // The dump shows keys, order and payload marks, so comparing it afterwards reveals a split or
    // a new node left behind by a failed add.
    const std::string before = tree.dump();
    const std::string where = "keys=" + show(c.keys) + " bad=" + c.bad_key;
    try {
      tree.add(c.bad_key, "bad");
      ADD_FAILURE() << "no error; " << where;
    } catch (const radix::Tree<std::string>::SharedKeyError& e) {
      EXPECT_TRUE(c.shared) << where;
      EXPECT_EQ(e.type_name(), "Radix::Tree::SharedKeyError");
      EXPECT_EQ(e.what(), c.message) << where;
    } catch (const radix::Tree<std::string>::DuplicateError& e) {
      EXPECT_FALSE(c.shared) << where;
      EXPECT_EQ(e.type_name(), "Radix::Tree::DuplicateError");
      EXPECT_EQ(e.what(), c.message) << where;
    }
    EXPECT_EQ(tree.dump(), before) << where;
    // The dump does not show payload values, so the lookups confirm that "bad" has not replaced
    // one of them.
    for (const std::string& key : c.keys) {
      const auto result = tree.find(key);
      ASSERT_TRUE(result.found()) << where << " key=" << key;
      EXPECT_EQ(result.payload(), key) << where;
    }
  }
}

// Callers can catch the general error type without naming the tree's own classes.
TEST(TreeAdd, ClashesAreErrorsOfTheSystem) {
  Tree tree = tree_of({"/get/a"});
  EXPECT_THROW(tree.add("/get/a", ""), errors::Error);
}

// The root becomes "/get/:" with the static children "name" and "id". No node holds a whole
// parameter any more, so "/get/42" matches neither key.
TEST(TreeAdd, SplittingTheRootInsideAParameterLeavesItWithoutPayload) {
  Tree tree = tree_of({"/get/:id"});
  EXPECT_NO_THROW(tree.add("/get/:name", "/get/:name"));
  EXPECT_FALSE(tree.root().has_payload());
  EXPECT_FALSE(tree.find("/get/42").found());
}

TEST(Tree, ResultsOutliveLaterChangesAndTheTree) {
  // Held by pointer so that the tree can be destroyed before the result is read.
  auto tree = std::make_unique<Tree>(tree_of({"/get/users/new"}));
  const auto before = tree->find("/get/users/new");
  tree->add("/get/users", "/get/users");  // splits the node holding the payload
  tree.reset();
  EXPECT_EQ(before.payload(), "/get/users/new");
}

// The second add splits the root and has to carry the first payload down to ":id" by moving it.
// The lookup must likewise hand out the value 7 without copying it.
TEST(Tree, TakesMoveOnlyPayloads) {
  radix::Tree<std::unique_ptr<int>> tree;
  tree.add("/get/:id", std::make_unique<int>(7));
  tree.add("/get/users", std::make_unique<int>(8));
  const auto result = tree.find("/get/3");
  ASSERT_TRUE(result.found());
  EXPECT_EQ(*result.payload(), 7);
}

}  // namespace
