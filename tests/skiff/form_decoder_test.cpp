/*
 * Follows query text from parsing to output: parse_part builds a QueryParams, its lookups and its
 * map view are checked, and write_query_text turns it into JSON. Entries are compared in order,
 * because names keep the order of their first appearance and values the order in which they were
 * added. unescape_url_param is tested apart from these, as it leaves "+" unchanged where query
 * decoding makes it a blank.
 */
#include "skiff/form_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Entries = std::vector<skiff::QueryParams::Entry>;

// Makes a mismatch readable: a with the values 1 and 2 becomes "[a]->([1][2]) ", and empty names
// or values show as "[]".
std::string show(const Entries& entries) {
  std::string out;
  for (const auto& [name, values] : entries) {
    out += "[" + name + "]->(";
    for (const auto& value : values) out += "[" + value + "]";
    out += ") ";
  }
  return out;
}

TEST(ParsePart, SplitsDecodesAndGroupsByName) {
  struct Case {
    std::string query;
    Entries expected;
  };
  // In the first row "&" and ";" both separate, and the empty part in "&&" is dropped. "b" gets an
  // empty value, "c=x=y" is split at its first "=", and the later "a=2" joins the first a. In
  // "%41%4" the complete code gives "A" and the cut-off one stays as text.
  const std::vector<Case> cases = {
      {"a=1&b&a=2;c=x=y&&d+e=%41%4",
       {{"a", {"1", "2"}}, {"b", {""}}, {"c", {"x=y"}}, {"d e", {"A%4"}}}},
      {"", {}},
      {"&&", {}},
      {";&;", {}},
      {"=v", {{"", {"v"}}}},
      {"=", {{"", {""}}}},
      {"a=", {{"a", {""}}}},
      {"a", {{"a", {""}}}},
      {"x=ABC&y=14&y=20", {{"x", {"ABC"}}, {"y", {"14", "20"}}}},
      {"b=1&a=2&b=3", {{"b", {"1", "3"}}, {"a", {"2"}}}},
      // Decoding comes after splitting: encoded separators stay in the text.
      {"a%26b=c%3Dd%3be", {{"a&b", {"c=d;e"}}}},
      {"q=a+b%2Bc", {{"q", {"a b+c"}}}},
      {"p=%7e%7E%e2%82%ac", {{"p", {"~~\xE2\x82\xAC"}}}},
      // A "%" without two hex digits is an ordinary character.
      {"p=100%&q=%zz&r=%4g&s=%", {{"p", {"100%"}}, {"q", {"%zz"}}, {"r", {"%4g"}}, {"s", {"%"}}}},
      {"p=%%41", {{"p", {"%A"}}}},
      {"n=%00x", {{"n", {std::string("\0x", 2)}}}},
      // A name and its decoded twin are the same name.
      {"a+b=1&a%20b=2", {{"a b", {"1", "2"}}}},
  };
  for (const Case& c : cases) {
    const skiff::QueryParams params = skiff::parse_part(c.query);
    EXPECT_EQ(params.entries(), c.expected)
        << "query '" << c.query << "' gave " << show(params.entries());
  }
}

TEST(QueryParams, LookupAndMapView) {
  skiff::QueryParams params;
  EXPECT_TRUE(params.empty());
  EXPECT_TRUE(params.to_map().empty());

  params.add("y", "14");
  params.add("x", "ABC");
  params.add("y", "20");
  // An empty string counts as a value, and being the last one added it is what to_map() gives for
  // y.
  params.add("y", "");

  EXPECT_FALSE(params.empty());
  EXPECT_EQ(params.size(), 2u);
  EXPECT_TRUE(params.contains("y"));
  EXPECT_FALSE(params.contains("z"));
  EXPECT_EQ(params.values("y"), (std::vector<std::string>{"14", "20", ""}));
  EXPECT_EQ(params.values("x"), (std::vector<std::string>{"ABC"}));
  EXPECT_TRUE(params.values("z").empty());

  const skiff::QueryParams::Map expected = {{"y", ""}, {"x", "ABC"}};
  EXPECT_EQ(params.to_map(), expected);

  std::vector<std::string> names;
  for (const auto& entry : params) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"y", "x"}));

  // A copy is independent and still finds its names.
  skiff::QueryParams copy = params;
  // Adds to an existing name, so the copy has to find x among its own entries. If it reached those
  // of params, the last check would see two values.
  copy.add("x", "DEF");
  EXPECT_EQ(copy.values("x"), (std::vector<std::string>{"ABC", "DEF"}));
  EXPECT_EQ(params.values("x"), (std::vector<std::string>{"ABC"}));
}

TEST(UnescapeUrlParam, PercentDecodesOnly) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  // Decoding is a single pass: "x%2541" gives "x%41", as the percent sign that comes from "%25" is
  // not read again.
  const std::vector<Case> cases = {
      {"", ""},
      {"alpha", "alpha"},
      {"a%2Fb", "a/b"},
      {"a%2fb", "a/b"},
      {"a+b", "a+b"},
      {"my%20strategy", "my strategy"},
      {"100%", "100%"},
      {"%4g", "%4g"},
      {"%4", "%4"},
      {"x%2541", "x%41"},
      {"..%2Fx", "../x"},
      {"a%00b", std::string("a\0b", 3)},
      {"%C3%A9%ff", "\xC3\xA9\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skiff::unescape_url_param(c.raw), c.expected) << "raw '" << c.raw << "'";
  }
}

TEST(WriteQueryText, OneStringMemberPerNameLastValueWins) {
  struct Case {
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "{}"},
      {"&", "{}"},
      {"x=ABC&y=14&y=20", R"({"x":"ABC","y":"20"})"},
      {"a=1&a=2&b=", R"({"a":"2","b":""})"},
      {"b=1&a=2&b=3", R"({"b":"3","a":"2"})"},
      {"n=5", R"({"n":"5"})"},
      {"flag", R"({"flag":""})"},
      {"q=%22hi%22%5C%09%01%1B%7F/", R"({"q":"\"hi\"\\\t\u0001\u001b\u007f/"})"},
      {"%22k%22=caf%C3%A9", "{\"\\\"k\\\"\":\"caf\xC3\xA9\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skiff::write_query_text(skiff::parse_part(c.query)), c.expected)
        << "query '" << c.query << "'";
  }
}

}  // namespace
