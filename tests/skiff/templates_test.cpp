/*
 * Checks the two HTML pages held as constants by the templates helper, reading them as plain text
 * with small scanners. style_rules turns the style element into nested maps and expect_styles
 * compares chosen entries, so further rules in a page do not fail a test. tags and text_of pull
 * out attributes and element text by string search. Both pages must satisfy the shared
 * kCommonStyles table, and their tests add what is particular to one page.
 */
#include "skiff/helpers/templates.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Declarations = std::map<std::string, std::string>;

std::string trim(std::string_view text) {
  // isspace needs a value that fits an unsigned char; without the cast, bytes above 127 could
  // arrive as negative numbers. The empty check comes first because front() of an empty view is
  // undefined.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return std::string(text);
}

// The rules of the page's style element: selector -> property -> value, with
// surrounding whitespace dropped, so the check does not depend on layout.
std::map<std::string, Declarations> style_rules(std::string_view page) {
  std::map<std::string, Declarations> rules;
  std::size_t open = page.find("<style");
  // Without a style element the map stays empty, and expect_styles then fails at its first
  // selector.
  if (open == std::string_view::npos) return rules;
  // Moves past the end of the opening tag, so attributes of the style element stay out of the CSS
  // text.
  open = page.find('>', open) + 1;
  std::string_view css = page.substr(open, page.find("</style>", open) - open);
  std::size_t at = 0;
  while (true) {
    std::size_t brace = css.find('{', at);
    if (brace == std::string_view::npos) break;
    std::size_t end = css.find('}', brace);
    // From "body { color: #888; }" this takes "body". A selector list such as "h1, h2" stays one
    // key, commas included.
    std::string selector = trim(css.substr(at, brace - at));
    std::string_view body = css.substr(brace + 1, end - brace - 1);
    std::size_t start = 0;
    while (start < body.size()) {
      std::size_t semi = body.find(';', start);
      // The last declaration may lack its semicolon; the end of the body then closes it, and start
      // moves past the end.
      if (semi == std::string_view::npos) semi = body.size();
      std::string_view decl = body.substr(start, semi - start);
      std::size_t colon = decl.find(':');
      // A piece without a colon, such as the blanks after the last semicolon, is dropped. A
      // property given again for the same selector overwrites the earlier value, as a later
      // declaration does in CSS.
      if (colon != std::string_view::npos)
        rules[selector][trim(decl.substr(0, colon))] = trim(decl.substr(colon + 1));
      start = semi + 1;
    }
    at = end + 1;
  }
  return rules;
}

struct StyleCase {
  std::string selector;
  std::string property;
  std::string value;
};

void expect_styles(std::string_view page, const std::vector<StyleCase>& cases) {
  auto rules = style_rules(page);
  for (const auto& c : cases) {
    auto rule = rules.find(c.selector);
    // A failed ASSERT returns from this helper only, so the calling test goes on with its next
    // statement. It also guards the dereference of the iterator below.
    ASSERT_NE(rule, rules.end()) << "no rule for " << c.selector;
    auto value = rule->second.find(c.property);
    ASSERT_NE(value, rule->second.end()) << c.selector << " has no " << c.property;
    EXPECT_EQ(value->second, c.value) << c.selector << " { " << c.property << " }";
  }
}

// Attributes of every `<name ...>` tag, in document order.
std::vector<std::map<std::string, std::string>> tags(std::string_view page, std::string_view name) {
  std::vector<std::map<std::string, std::string>> found;
  std::string open = "<";  // built up: GCC 12 misreports "<" + std::string (-Wrestrict)
  // The trailing space keeps longer names out: a search for "path" does not stop at "<pathway ". A
  // tag closed right after its name is not collected.
  open.append(name).append(" ");
  for (std::size_t at = page.find(open); at != std::string_view::npos;
       at = page.find(open, at + 1)) {
    std::string_view tag = page.substr(at + open.size(), page.find('>', at) - at - open.size());
    std::map<std::string, std::string> attributes;
    std::size_t pos = 0;
    // Finds an attribute by its equals sign and opening quote, so values must be in double quotes.
    // For width="400" pos is 5, the name is taken from 0 to 5 and the value starts at 7.
    while ((pos = tag.find("=\"", pos)) != std::string_view::npos) {
      std::size_t name_start = tag.find_last_of(" \n\t", pos);
      name_start = name_start == std::string_view::npos ? 0 : name_start + 1;
      std::size_t value_end = tag.find('"', pos + 2);
      attributes[std::string(tag.substr(name_start, pos - name_start))] =
          std::string(tag.substr(pos + 2, value_end - pos - 2));
      pos = value_end + 1;
    }
    found.push_back(attributes);
  }
  return found;
}

std::string text_of(std::string_view page, std::string_view element) {
  std::string open = "<", close = "</";
  open.append(element).append(">");
  close.append(element).append(">");
  std::size_t at = page.find(open);
  // The marker makes a comparison fail with a readable message. An opening tag that carries
  // attributes also counts as missing, as the search includes the closing bracket.
  if (at == std::string_view::npos) return "<missing>";
  at += open.size();
  return std::string(page.substr(at, page.find(close, at) - at));
}

const std::vector<StyleCase> kCommonStyles = {
    {"body", "text-align", "center"}, {"body", "font-family", "helvetica,arial"},
    {"body", "font-size", "22px"},    {"body", "color", "#888"},
    {"body", "margin", "20px"},       {"#c", "margin", "0 auto"},
    {"#c", "width", "500px"},         {"#c", "text-align", "left"},
};

TEST(NotFoundPage, HeadingAndStyle) {
  const auto page = skiff::templates::NOT_FOUND_PAGE;
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(text_of(page, "h2"), "Skiff doesn't know this way.");
  expect_styles(page, kCommonStyles);
  expect_styles(page, {{"img", "max-width", "579px"}, {"img", "width", "100%"}});
}

TEST(NotFoundPage, DrawingIsSixEvenOddPathsInTheGivenColours) {
  const auto page = skiff::templates::NOT_FOUND_PAGE;
  auto svgs = tags(page, "svg");
  // The count is asserted because svgs[0] below would be out of bounds on an empty vector.
  ASSERT_EQ(svgs.size(), 1u);
  EXPECT_EQ(svgs[0]["width"], "400");
  EXPECT_EQ(svgs[0]["height"], "400");
  EXPECT_EQ(svgs[0]["viewBox"], "0 0 400 400");
  // The drawing sits inside the body, after the heading.
  EXPECT_LT(page.find("<h2>"), page.find("<svg "));
  // find gives npos, the largest size, for absent text, so a missing closing svg tag fails this
  // comparison.
  EXPECT_LT(page.find("</svg>"), page.find("</body>"));

  auto paths = tags(page, "path");
  ASSERT_EQ(paths.size(), 6u);
  // A multiset ignores the order of the paths but keeps duplicates, so a colour used twice is
  // noticed.
  std::multiset<std::string> colours;
  for (auto& path : paths) {
    colours.insert(path["fill"]);
    EXPECT_EQ(path["fill-rule"], "evenodd") << path["fill"];
    // Tests count first, so that operator[] is used only for a stroke that is present.
    EXPECT_TRUE(path.count("stroke") == 0 || path["stroke"] == "none") << path["fill"];
    const std::string& d = path["d"];
    // A missing d attribute reads as an empty string here; substr(0, 1) of it is empty and fails
    // the check without throwing.
    EXPECT_EQ(d.substr(0, 1), "M") << path["fill"] << " starts with a move";
    EXPECT_NE(d.find('Z'), std::string::npos) << path["fill"] << " is closed";
  }
  EXPECT_EQ(colours, (std::multiset<std::string>{"#000000", "#231f20", "#6c1111", "#f92727",
                                                 "#ff0000", "#ff4f4f"}));
}

TEST(ErrorPage, HeadingTextAndStyle) {
  const auto page = skiff::templates::ERROR_500_PAGE;
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(text_of(page, "h2"), "Skiff has encountered an error. (500)");
  EXPECT_EQ(text_of(page, "p"), "Something wrong with the server :(");
  EXPECT_LT(page.find("<h2>"), page.find("<p>"));
  expect_styles(page, kCommonStyles);
  expect_styles(page, {
                          {"pre", "text-align", "left"},
                          {"pre", "font-size", "14px"},
                          {"pre", "color", "#fff"},
                          {"pre", "background-color", "#222"},
                          {"pre", "font-family",
                           "Operator,\"Source Code Pro\",Menlo,Monaco,Inconsolata,monospace"},
                          {"pre", "line-height", "1.5"},
                          {"pre", "padding", "10px"},
                          {"pre", "border-radius", "2px"},
                          {"pre", "overflow", "scroll"},
                      });
}

}  // namespace
