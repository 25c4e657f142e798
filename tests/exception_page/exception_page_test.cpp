/*
 * Fills PageData by hand, renders it through an exception page and compares the resulting HTML,
 * style sheet and script as text. The fixture writes a small source file under a temporary root
 * and points a tracer configuration at it, so that frames resolve to labels, relative paths and
 * code excerpts. Most tests start from basic_data, change the fields they are about, render, and
 * cut out the piece to compare with the page_check helpers. A page subclass with its own style
 * values shows which parts of the style sheet follow styles().
 */
#include "exception_page/exception_page.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "page_check.hpp"
#include "tracer/configuration.hpp"

namespace {

using exception_page::ExceptionPage;
using exception_page::PageData;
using exception_page::SkiffExceptionPage;
using Frame = tracer::Backtrace::Frame;
using page_check::all_between;
using page_check::between;
using page_check::contains;
using page_check::count;
namespace fs = std::filesystem;

// A project root on disk with real source files for frames to point at.
class ExceptionPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep the roots apart when several test processes
    // run at once.
    root_ = fs::temp_directory_path() /
            ("exception_page_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "src/app");
    // The stream is local, so the file is flushed and closed when SetUp returns, before a test
    // renders from it.
    std::ofstream source(root_ / "src/app/main.cpp");
    for (int i = 1; i <= 12; ++i) {
      if (i == 6)
        source << "    throw std::runtime_error(\"a < b && 'c'\");  \n";
      else
        source << "line " << i << "\n";
    }
    config_.src_path = root_.string();
    config_.context_lines = 3;
  }
  // Removes the whole tree, including directories that a test added for itself.
  void TearDown() override { fs::remove_all(root_); }

  Frame app_frame(int line = 6) {
    return Frame("app::run(std::vector<int>)", (root_ / "src/app/main.cpp").string(), line,
                 std::nullopt, &config_);
  }
  // Builds a frame from any method, path and line. Leaving out the path or the line exercises the
  // page's fallbacks.
  Frame frame(std::string method, std::optional<std::string> path,
              std::optional<int> line = std::nullopt) {
    return Frame(std::move(method), std::move(path), line, std::nullopt, &config_);
  }

  // Leaves frames, query parameters and session unset, so the sections that depend on them are
  // absent until a test fills them. The expected titles elsewhere, such as "Error 500 at POST
  // /alpha - boom", are built from these values.
  static PageData basic_data() {
    PageData data;
    data.response_headers = {{"Content-Type", {"text/html"}}};
    data.method = "POST";
    data.path = "/alpha";
    data.message = "boom";
    data.title = "Error 500";
    data.request_uri = "localhost:3000/alpha";
    return data;
  }

  static std::string render(PageData data) {
    SkiffExceptionPage page(std::move(data));
    return page.to_s();
  }

  fs::path root_;
  // Frames are given this object's address, so it lives in the fixture and outlasts the frames a
  // test creates.
  tracer::Configuration config_;
};

TEST_F(ExceptionPageTest, WithoutFramesHasNoCodeExplorerButHeaderAndConnectionInfo) {
  std::string html = render(basic_data());
  EXPECT_EQ(page_check::tag_balance_error(html), "");
  // rfind with position 0 can only match at the very start, which makes it a prefix test.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_FALSE(contains(html, "<div class=\"code-explorer\">"));
  EXPECT_FALSE(contains(html, "<ul class=\"stack-trace-list\""));
  // The closing bracket of the tag is part of the needle because the script also contains
  // role="stack-trace-details", followed there by a square bracket. Without it the script alone
  // would count as a match.
  EXPECT_FALSE(contains(html, "role=\"stack-trace-details\">"));
  EXPECT_TRUE(contains(html, "<div class=\"top-details\">"));
  EXPECT_TRUE(contains(html, "<header class=\"exception-info\" flow-id=\"exception-title\">"));
  EXPECT_TRUE(contains(html, "<div class=\"conn-info\">"));
  EXPECT_TRUE(contains(html, "<summary>Request info</summary>"));
  EXPECT_TRUE(contains(html, "<summary>Headers</summary>"));
  EXPECT_TRUE(contains(html, "<meta charset=\"utf-8\">"));
  EXPECT_TRUE(contains(html, "<meta name=\"viewport\" content=\"width=device-width\">"));
  EXPECT_TRUE(contains(html, "<script>"));
  EXPECT_EQ(between(html, "<title>", "</title>"), "Error 500 at POST /alpha - boom");
  EXPECT_EQ(between(html, "<h5 class=\"struct\">", "</h5>"),
            "Error 500 <small>at POST /alpha</small>");
}

TEST_F(ExceptionPageTest, HeadHoldsNormalizeThenOwnStyleSheet) {
  std::string html = render(basic_data());
  std::vector<std::string> styles = all_between(html, "<style>", "</style>");
  // Stops the test here on a wrong count, as the lines below index both elements.
  ASSERT_EQ(styles.size(), 2u);
  EXPECT_EQ(styles[0].rfind("/*! normalize.css ", 0), 0u);
  EXPECT_TRUE(contains(styles[0], "button,html [type=button]"));
  EXPECT_TRUE(contains(styles[1], ".frame-info.-active{display:block}"));
  EXPECT_LT(html.find("<meta name=\"viewport\""), html.find("<style>"));
}

TEST_F(ExceptionPageTest, LogoLinksToProjectInNewWindow) {
  std::string html = render(basic_data());
  EXPECT_TRUE(contains(html, std::string("<a class=\"exception-logo\" href=\"") +
                                 std::string(exception_page::kProjectUrl) +
                                 "\" target=\"_blank\""));
  std::string logo = between(html, ".exception-logo:before{", "}");
  // On failure only the first 200 characters are printed, because the rule contains a whole
  // embedded image.
  EXPECT_TRUE(contains(logo, "background-image:url(\"data:image/png;base64,iVBORw0KGgo"))
      << logo.substr(0, 200);
}

TEST_F(ExceptionPageTest, MessageLinesInTitleHeadingAndRawBlock) {
  struct Case {
    std::string message;
    std::string first_line;
    std::vector<std::string> raw_lines;
  };
  // An empty message falls back to "Error" in the headings and has no raw lines, whereas a message
  // that starts with a newline keeps its empty first line. Both \n and \r\n end a line, and a
  // final line end opens no further line: "a\r\n\r\nb\n\n" gives a, empty, b, empty. Expected
  // texts are already escaped for HTML.
  const std::vector<Case> cases = {
      {"", "Error", {}},
      {"boom", "boom", {"boom"}},
      {"first\nsecond\r\nthird", "first", {"first", "second", "third"}},
      {"first\r\nsecond\n", "first", {"first", "second"}},
      {"\nafter empty", "", {"", "after empty"}},
      {"a\r\n\r\nb\n\n", "a", {"a", "", "b", ""}},
      {"<b> & 'q'", "&lt;b&gt; &amp; &#39;q&#39;", {"&lt;b&gt; &amp; &#39;q&#39;"}},
  };
  for (const Case& c : cases) {
    PageData data = basic_data();
    data.message = c.message;
    std::string html = render(std::move(data));
    EXPECT_EQ(between(html, "<title>", "</title>"), "Error 500 at POST /alpha - " + c.first_line)
        << "message=" << c.message;
    EXPECT_EQ(between(html, "<h1 class=\"title\">", "</h1>"), c.first_line)
        << "message=" << c.message;
    std::string raw =
        between(html, "<pre class=\"code code-block\" flow-id=\"raw-error-message\">", "</pre>");
    // Every raw line has its own pair of spans with nothing in between, so an empty message leaves
    // the block empty.
    std::string expected;
    for (const std::string& line : c.raw_lines)
      expected += "<span class=\"line\"><span class=\"code\">" + line + "</span></span>";
    EXPECT_EQ(raw, expected) << "message=" << c.message;
    EXPECT_TRUE(contains(html,
                         "<summary class=\"frame-summary\" flow-id=\"see-raw-error-message\">"
                         "See raw message</summary>"));
  }
}

TEST_F(ExceptionPageTest, ParamsSectionOnlyWithQueryParameters) {
  std::string without = render(basic_data());
  EXPECT_FALSE(contains(without, "<summary>Params</summary>"));
  EXPECT_EQ(between(without, "<dt>Query string:</dt><dd class=\"code-quote\">", "</dd>"), "");

  PageData data = basic_data();
  // A value is first written as a quoted literal and then escaped for HTML. The quote inside a"b
  // becomes \" and then \&quot;, and the newline becomes a visible \n. The key is only escaped for
  // HTML.
  data.query_params = {{"x", "1"}, {"q<", "a\"b\n"}};
  // The query string is shown as it was sent: %3C and %22 stay encoded, and only the ampersand
  // changes, to &amp;.
  data.query_string = "x=1&q%3C=a%22b%0A";
  std::string html = render(std::move(data));
  EXPECT_EQ(page_check::tag_balance_error(html), "");
  EXPECT_TRUE(contains(html, "<details class=\"conn-details\" open><summary>Params</summary>"));
  EXPECT_TRUE(contains(html, "<dl><dt>x</dt><dd><pre>&quot;1&quot;</pre></dd></dl>"));
  EXPECT_TRUE(
      contains(html, "<dl><dt>q&lt;</dt><dd><pre>&quot;a\\&quot;b\\n&quot;</pre></dd></dl>"));
  EXPECT_LT(html.find("<summary>Params</summary>"), html.find("<summary>Request info</summary>"));
  EXPECT_EQ(between(html, "<dt>Query string:</dt><dd class=\"code-quote\">", "</dd>"),
            "x=1&amp;q%3C=a%22b%0A");
  // Only the Params section starts open.
  EXPECT_EQ(count(html, " open>"), 1u);
}

TEST_F(ExceptionPageTest, SessionSectionOnlyWithCookies) {
  EXPECT_FALSE(contains(render(basic_data()), "<summary>Session</summary>"));

  PageData data = basic_data();
  // The session text already describes the cookie, so the page escapes it for HTML but puts no
  // further quotes around it, unlike a query parameter's value.
  data.session = {{"sid", "HTTP::Cookie(@name=\"sid\", @value=\"<x>\", @path=\"/\")"}};
  std::string html = render(std::move(data));
  EXPECT_LT(html.find("<summary>Headers</summary>"), html.find("<summary>Session</summary>"));
  EXPECT_TRUE(contains(html,
                       "<dl><dt>sid</dt><dd><pre>HTTP::Cookie(@name=&quot;sid&quot;, "
                       "@value=&quot;&lt;x&gt;&quot;, @path=&quot;/&quot;)</pre></dd></dl>"));
}

TEST_F(ExceptionPageTest, HeadersShownAsQuotedLists) {
  PageData data = basic_data();
  data.response_headers = {
      {"Content-Type", {"text/html"}}, {"X-Multi", {"a", "b \"c\""}}, {"X-Empty", {}}};
  std::string html = render(std::move(data));
  // Narrows the search to the Headers section, so that a match elsewhere on the page cannot
  // satisfy the checks.
  std::string headers = between(html, "<summary>Headers</summary>", "</details>");
  EXPECT_TRUE(contains(
      headers,
      "<dl><dt>Content-Type</dt><dd class=\"code-quote\">[&quot;text/html&quot;]</dd></dl>"));
  EXPECT_TRUE(contains(headers,
                       "<dl><dt>X-Multi</dt><dd class=\"code-quote\">[&quot;a&quot;, &quot;b "
                       "\\&quot;c\\&quot;&quot;]</dd></dl>"));
  // A header without values still gets a row, with an empty list.
  EXPECT_TRUE(contains(headers, "<dl><dt>X-Empty</dt><dd class=\"code-quote\">[]</dd></dl>"));
  EXPECT_LT(headers.find("Content-Type"), headers.find("X-Multi"));
}

TEST_F(ExceptionPageTest, RequestPathEscapedInTitleHeadingAndUri) {
  PageData data = basic_data();
  data.path = "/a<b>\"'&";
  data.request_uri = "localhost/a<b>\"'&";
  std::string html = render(std::move(data));
  // All five special characters are covered. Both quote forms matter as well as the angle
  // brackets: &quot; and &#39; are expected even in element text.
  const std::string escaped = "/a&lt;b&gt;&quot;&#39;&amp;";
  EXPECT_EQ(between(html, "<title>", "</title>"), "Error 500 at POST " + escaped + " - boom");
  EXPECT_EQ(between(html, "<h5 class=\"struct\">", "</h5>"),
            "Error 500 <small>at POST " + escaped + "</small>");
  EXPECT_EQ(between(html, "<dt>URI:</dt><dd class=\"code-quote\">", "</dd>"),
            "localhost" + escaped);
  // Searches the whole page, so an unescaped path in any other place fails as well. The body tag
  // does not match, since the needle includes the closing bracket.
  EXPECT_FALSE(contains(html, "<b>"));
}

TEST_F(ExceptionPageTest, FrameWithContextShowsNumberedLinesAroundHighlightedLine) {
  PageData data = basic_data();
  data.frames.push_back(app_frame(6));
  std::string html = render(std::move(data));
  EXPECT_EQ(page_check::tag_balance_error(html), "");

  // The cut ends at the first closing details tag, so it takes in the file heading, the code lines
  // and the summary with its quoted line, but no other frame.
  std::string info = between(html,
                             "<div class=\"frame-info\" data-index=\"0\" "
                             "role=\"stack-trace-details\">",
                             "</details>");
  EXPECT_EQ(between(info, "<div class=\"file\"><a href=\"#\">", "</a></div>"), "src/app/main.cpp");
  std::vector<std::string> numbers = all_between(info, "<span class=\"ln\">", "</span>");
  EXPECT_EQ(numbers, (std::vector<std::string>{"3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(count(info, "<span class=\"line -highlight\">"), 1u);
  EXPECT_EQ(between(info, "<span class=\"line -highlight\"><span class=\"ln\">", "</span>"), "6");
  // The end marker is the pair of closing spans that ends the code and then the line. The two
  // trailing spaces of the source line are still there.
  EXPECT_EQ(between(info, "<span class=\"line -highlight\">", "</span></span>"),
            "<span class=\"ln\">6</span><span class=\"code\">    throw "
            "std::runtime_error(&quot;a &lt; b &amp;&amp; &#39;c&#39;&quot;);  ");
  EXPECT_EQ(between(info, "<span class=\"ln\">5</span><span class=\"code\">", "</span>"), "line 5");
  EXPECT_EQ(between(info, "<summary class=\"frame-summary\" flow-id=\"code-frame-summary\">",
                    "</summary>"),
            "<span class=\"app\">app</span> app::run(std::vector&lt;int&gt;)");
  // The quoted line is the same source line without its leading and trailing spaces.
  EXPECT_EQ(between(info, "<blockquote class=\"code-quote -padded\">", "</blockquote>"),
            "throw std::runtime_error(&quot;a &lt; b &amp;&amp; &#39;c&#39;&quot;);");
  EXPECT_FALSE(contains(html, "No code available."));
}

TEST_F(ExceptionPageTest, ContextNearStartOfFileStartsAtLineOne) {
  PageData data = basic_data();
  data.frames.push_back(app_frame(1));
  std::string html = render(std::move(data));
  EXPECT_EQ(all_between(html, "<span class=\"ln\">", "</span>"),
            (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(ExceptionPageTest, FrameWithoutReadableSourceShowsMethodAndNoCode) {
  struct Case {
    std::string what;
    Frame frame;
  };
  // Each case lacks a different thing needed for an excerpt. All must give the same output, in
  // which the heading names the method even where a path is known.
  const std::vector<Case> cases = {
      {"missing file", frame("f<T>()", (root_ / "src/gone.cpp").string(), 3)},
      {"line past the end", frame("f<T>()", (root_ / "src/app/main.cpp").string(), 99)},
      {"no line number", frame("f<T>()", (root_ / "src/app/main.cpp").string())},
      {"no path", frame("f<T>()", std::nullopt)},
  };
  for (const Case& c : cases) {
    PageData data = basic_data();
    data.frames.push_back(c.frame);
    std::string html = render(std::move(data));
    // Two closing div tags separated by one newline end the frame. The file heading closes
    // earlier, but its closing tag is followed by an opening one, so the cut does not stop there.
    std::string info = between(html, "role=\"stack-trace-details\">", "</div>\n</div>");
    EXPECT_EQ(info,
              "\n<div class=\"file\"><a href=\"#\">f&lt;T&gt;()</a></div>\n"
              "<div class=\"code code-block-empty\">No code available.")
        << c.what;
    EXPECT_FALSE(contains(html, "<span class=\"ln\">")) << c.what;
  }
}

// A shortened method keeps its whole name a hover away where the page names
// the frame by it; a frame whose method is whole gets no title.
TEST_F(ExceptionPageTest, ShortenedMethodsCarryTheirWholeNameInATitle) {
  // The first frame has source code, so the page names it by path and uses its method only in the
  // summary. The second has no path and is named by its method in both the heading and the list.
  Frame with_source = app_frame(6);
  with_source.method = "app::run(…)";
  with_source.full_method = "void app::run<int>(std::vector<int, std::allocator<int> >)";
  Frame without_source = frame("f<…>()", std::nullopt);
  without_source.full_method = "void f<a<b>&\"c\">()";
  PageData data = basic_data();
  data.frames = {with_source, without_source, frame("g()", std::nullopt)};
  std::string html = render(std::move(data));
  EXPECT_EQ(page_check::tag_balance_error(html), "");

  // Inside an attribute an unescaped double quote would end the value early, so the name
  // containing "c" must come out with &quot;.
  const std::string whole_run =
      " title=\"void app::run&lt;int&gt;(std::vector&lt;int, std::allocator&lt;int&gt; &gt;)\"";
  const std::string whole_f = " title=\"void f&lt;a&lt;b&gt;&amp;&quot;c&quot;&gt;()\"";
  EXPECT_TRUE(contains(html, "flow-id=\"code-frame-summary\"" + whole_run +
                                 "><span class=\"app\">app</span> app::run(…)</summary>"));
  EXPECT_TRUE(contains(html, "<div class=\"file\"><a href=\"#\"" + whole_f + ">f&lt;…&gt;()</a>"));
  std::vector<std::string> buttons = all_between(html, "<li><button ", "</button></li>");
  // The three checks below index these elements, so a wrong count has to end the test.
  ASSERT_EQ(buttons.size(), 3u);
  // The list names a frame by its method only when it has no path.
  EXPECT_FALSE(contains(buttons[0], "title=")) << buttons[0];
  EXPECT_TRUE(contains(buttons[1], "data-index=\"1\"" + whole_f + "><span")) << buttons[1];
  EXPECT_FALSE(contains(buttons[2], "title=")) << buttons[2];
  // One title comes from the summary of app::run, and two come from the heading and the list item
  // of f. The frame for g() has no longer name and adds none.
  EXPECT_EQ(count(html, " title=\""), 3u);
}

TEST_F(ExceptionPageTest, StackTraceListItemsCarryLabelClassPathAndIndex) {
  PageData data = basic_data();
  // The frames cover one labelling rule each: no path gives the unknown label, a file under the
  // root gives app, a path below lib gives the directory name foo, and a system C++ header gives
  // C++. The last frame is an app file without a line, so its entry has no line suffix.
  data.frames = {
      frame("[0x7f00] __libc_start_main +128", std::nullopt),
      app_frame(6),
      frame("foo::bar()", "lib/foo/x.cpp", 12),
      frame("std::vector<int>::at(unsigned long)", "/usr/include/c++/12/bits/stl_vector.h", 1123),
      frame("g()", (root_ / "src/app/main.cpp").string()),
  };
  std::string html = render(std::move(data));
  EXPECT_EQ(page_check::tag_balance_error(html), "");

  std::vector<std::string> buttons = all_between(html, "<li><button ", "</button></li>");
  ASSERT_EQ(buttons.size(), 5u);
  const std::vector<std::string> expected = {
      "flow-id=\"code-frame-file\" class=\"stack-trace-item -unknown\" role=\"stack-trace-item\" "
      "data-index=\"0\"><span class=\"left\"><span class=\"app\">?\?\?</span><span "
      "class=\"filename\">[0x7f00] __libc_start_main +128</span></span>",
      "flow-id=\"code-frame-file\" class=\"stack-trace-item -app\" role=\"stack-trace-item\" "
      "data-index=\"1\"><span class=\"left\"><span class=\"app\">app</span><span "
      "class=\"filename\">src/app/main.cpp<span class=\"line\">:6</span></span></span><span "
      "class=\"info\">main.cpp</span>",
      "flow-id=\"code-frame-file\" class=\"stack-trace-item -all\" role=\"stack-trace-item\" "
      "data-index=\"2\"><span class=\"left\"><span class=\"app\">foo</span><span "
      "class=\"filename\">lib/foo/x.cpp<span class=\"line\">:12</span></span></span><span "
      "class=\"info\">x.cpp</span>",
      "flow-id=\"code-frame-file\" class=\"stack-trace-item -all\" role=\"stack-trace-item\" "
      "data-index=\"3\"><span class=\"left\"><span class=\"app\">C++</span><span "
      "class=\"filename\">/usr/include/c++/12/bits/stl_vector.h<span "
      "class=\"line\">:1123</span></span></span><span class=\"info\">stl_vector.h</span>",
      "flow-id=\"code-frame-file\" class=\"stack-trace-item -app\" role=\"stack-trace-item\" "
      "data-index=\"4\"><span class=\"left\"><span class=\"app\">app</span><span "
      "class=\"filename\">src/app/main.cpp</span></span><span class=\"info\">main.cpp</span>",
  };
  // The assertion above has fixed the number of buttons at five, the size of the expected list, so
  // both can share one index.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(buttons[i], expected[i]) << i;

  EXPECT_TRUE(contains(html,
                       "<div class=\"stack-trace-heading\"><label><input type=\"checkbox\" "
                       "role=\"show-all-toggle\" flow-id=\"show-all-frames\"> Show all "
                       "frames</label></div>"));
  EXPECT_TRUE(contains(html, "<ul class=\"stack-trace-list\" role=\"stack-trace-list\">"));
  EXPECT_TRUE(contains(html, "<div class=\"code-snippets\" flow-id=\"code-frames\">"));
}

TEST_F(ExceptionPageTest, DataIndexNumbersFramesInOrder) {
  PageData data = basic_data();
  // Twelve frames take the index into two digits, where ordering by text would put 10 before 2.
  // The line expression runs through 1 to 12, all present in the source file.
  for (int i = 0; i < 12; ++i) data.frames.push_back(app_frame(1 + i % 12));
  std::string html = render(std::move(data));
  // Snippets and list items are collected separately because both carry data-index, the attribute
  // that relates one to the other. Their numbers must agree and follow the order of the frames.
  std::vector<std::string> info_indices =
      all_between(html, "<div class=\"frame-info\" data-index=\"", "\"");
  std::vector<std::string> item_indices =
      all_between(html, "role=\"stack-trace-item\" data-index=\"", "\"");
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(info_indices, expected);
  EXPECT_EQ(item_indices, expected);
  // The snippets column comes before the list.
  EXPECT_LT(html.find("class=\"code-snippets\""), html.find("class=\"stack-trace\""));
  // The code explorer precedes the connection details on the page.
  EXPECT_LT(html.find("class=\"code-explorer\""), html.find("class=\"conn-info\""));
}

TEST_F(ExceptionPageTest, UnusualFilePathsAreEscaped) {
  PageData data = basic_data();
  // These characters are legal in POSIX file names. The file written next must exist, so that the
  // frame is named by its path, and its stream closes at the end of its own block, before the page
  // is rendered.
  fs::create_directories(root_ / "src/a<b>&c");
  { std::ofstream(root_ / "src/a<b>&c/x.cpp") << "int x;\n"; }
  data.frames.push_back(frame("f()", (root_ / "src/a<b>&c/x.cpp").string(), 1));
  std::string html = render(std::move(data));
  EXPECT_EQ(page_check::tag_balance_error(html), "");
  EXPECT_TRUE(contains(html, "<div class=\"file\"><a href=\"#\">src/a&lt;b&gt;&amp;c/x.cpp</a>"));
  EXPECT_TRUE(contains(html, "<span class=\"filename\">src/a&lt;b&gt;&amp;c/x.cpp<span"));
  // Covers every place where the path could appear, beyond the heading and the list entry checked
  // above.
  EXPECT_FALSE(contains(html, "a<b>"));
}

TEST_F(ExceptionPageTest, ToSAppendsToTheGivenText) {
  SkiffExceptionPage page(basic_data());
  std::string out = "prefix|";
  page.to_s(out);
  EXPECT_EQ(out.rfind("prefix|<!DOCTYPE html>", 0), 0u);
  // "prefix|" is 7 characters long. Rendering a second time must give the same text, so rendering
  // may not use up or alter the page's data.
  EXPECT_EQ(out.substr(7), page.to_s());
  // The closing tag and its newline make 8 characters.
  EXPECT_EQ(out.substr(out.size() - 8), "</html>\n");
}

TEST_F(ExceptionPageTest, ScriptSelectsOnTheDocumentsRolesAndHasFallbacks) {
  std::string html = render(basic_data());
  std::string script = between(html, "<script>", "</script>");
  // The script is not run here, only searched. The roles must match those in the rendered markup,
  // and className and attachEvent are the fallbacks for browsers without classList and
  // addEventListener.
  for (const char* needle :
       {"[role=\"stack-trace-details\"]", "[role=\"stack-trace-item\"]",
        "[role=\"stack-trace-list\"]", "[role=\"show-all-toggle\"]", "'-show-all'", "'-active'",
        "'-app'", "data-index", "classList", "className", "attachEvent", "addEventListener"})
    EXPECT_TRUE(contains(script, needle)) << needle;
}

// A generic page with its own style values, to show that every styled rule
// takes them from styles().
class PlainPage : public ExceptionPage {
 public:
  using ExceptionPage::ExceptionPage;
  // The values are positional: accent, highlight, highlight_flash and logo_uri. They are distinct,
  // so a rule that takes the wrong one is noticed.
  Styles styles() const override {
    return {"#a11ce5", "#b0b0b0", "#f1a5f1", "data:image/png;base64,QQ=="};
  }
};

TEST_F(ExceptionPageTest, StyleValuesComeFromStyles) {
  PageData data = basic_data();
  PlainPage page(std::move(data));
  // Index 0 is the normalize sheet and index 1 the page's own. at() throws if the second is
  // missing, which fails the test instead of reading out of range.
  std::string css = all_between(page.to_s(), "<style>", "</style>").at(1);
  for (const char* needle : {
           ".exception-info>.struct{margin:0 0 8px;font-size:1em;font-weight:normal;color:#a11ce5}",
           ";color:#a11ce5}.",
           ".frame-summary>.app{margin-right:.5em;color:#a11ce5}",
           ".stack-trace-item.-app>.left:before{background:#a11ce5}",
           ".code-block>.line.-highlight{background-color:#b0b0b0;",
           "@-webkit-keyframes line-highlight{0%{background-color:#b0b0b0}25%{background-color:"
           "#f1a5f1}50%{background-color:#b0b0b0}75%{background-color:#f1a5f1}}",
           "@keyframes line-highlight{0%{background-color:#b0b0b0}25%{background-color:"
           "#f1a5f1}50%{background-color:#b0b0b0}75%{background-color:#f1a5f1}}",
           "background-image:url(\"data:image/png;base64,QQ==\")",
           "animation:line-highlight 750ms linear",
       })
    EXPECT_TRUE(contains(css, needle)) << needle;
  // Red is the accent of SkiffExceptionPage, so finding it here would mean a rule bypasses
  // styles(). The search is for a substring: a word that merely contains these letters would fail
  // too.
  EXPECT_FALSE(contains(css, "red"));
}

TEST_F(ExceptionPageTest, SkiffPageStyleValues) {
  SkiffExceptionPage page(basic_data());
  ExceptionPage::Styles styles = page.styles();
  EXPECT_EQ(styles.accent, "red");
  EXPECT_EQ(styles.highlight, "#e5e5e5");
  EXPECT_EQ(styles.highlight_flash, "#ffdc93");
  EXPECT_EQ(styles.logo_uri.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  // The search starts at 22, the length of "data:image/png;base64,". Everything after that must
  // belong to the base64 alphabet, so no quote or line break can end the CSS string around the
  // address.
  EXPECT_EQ(styles.logo_uri.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", 22),
            std::string::npos);
}

TEST_F(ExceptionPageTest, FontSizesInTheirRules) {
  std::string css = all_between(render(basic_data()), "<style>", "</style>").at(1);
  // Sizes are compared digit for digit, so a change in how they are calculated or printed fails
  // even if the difference is invisible on screen. Some needles include the neighbouring
  // declarations or selectors, which ties a size to its rule.
  for (const char* needle : {
           ".exception-info>.title{margin:0 0 16px;line-height:1.25;word-wrap:break-word;font-size:"
           "2.0736em;color:red}",
           "@media (max-width:767px){",
           ".exception-info>.title{font-size:1.7490062499999994em}",
           ".exception-info>.title{font-size:1.4641000000000004em}",
           ".frame-info>.meta,.frame-info>.file,.stack-trace-heading>label,.conn-details>dl>dt{"
           "font-size:0.8333333333333334em}",
           ".frame-info>.meta,.frame-info>.file,.stack-trace-heading>label,.conn-details>dl>dt{"
           "font-size:0.9090909090909091em}",
           ".code-quote{font-size:0.8333333333333334em;",
           "cursor:pointer;font-size:0.8333333333333334em}",
           "pre,.code-block>.line>.code,.code-quote{font-family:menlo, consolas, monospace}",
       })
    EXPECT_TRUE(contains(css, needle)) << needle;
  // The narrow sizes sit inside their media blocks.
  EXPECT_LT(css.find("@media (max-width:767px)"), css.find("1.7490062499999994em"));
  // find returns the first occurrence, so a narrow size that also turned up before its media block
  // would fail.
  EXPECT_LT(css.find("@media (max-width:479px)"), css.find("1.4641000000000004em"));
  EXPECT_LT(css.find("@media (max-width:479px)"), css.find("0.9090909090909091em"));
}

}  // namespace
