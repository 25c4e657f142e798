/*
 * Runs one table through both HTML escaping functions, the one that appends and the one that
 * returns a new string, so their results must agree. Bytes outside ASCII pass through unchanged,
 * even where they are not valid UTF-8.
 */
#include "base/html.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(Html, EscapesTheFiveSpecialCharacters) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
      {"a&amp;b", "a&amp;amp;b"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"ünïcödé ✓", "ünïcödé ✓"},
      {"\xFF<\x80", "\xFF&lt;\x80"},
  };
  for (const Case& c : cases) {
    std::string out = "|";
    base::append_escaped_html(out, c.text);
    EXPECT_EQ(out, "|" + std::string(c.escaped)) << "text=" << c.text;
    EXPECT_EQ(base::escape_html(c.text), c.escaped) << "text=" << c.text;
  }
}

}  // namespace
