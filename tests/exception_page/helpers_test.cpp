/*
 * Table-driven checks of what an error page is built from: the em sizes of its styles, and the
 * helpers that turn a stack frame or an exception message into text. Frames are built with the
 * address of a local configuration, whose src_path decides which absolute paths count as lying
 * inside the application. Expected values are compared exactly, so a change in number format, rule
 * order or line splitting shows up as a failed row.
 */
#include "exception_page/detail/style_sheet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exception_page/exception_page.hpp"
#include "tracer/configuration.hpp"

namespace {

using exception_page::ExceptionPage;
using Frame = tracer::Backtrace::Frame;

TEST(PageFontSizes, AreTheShortestRoundTripTexts) {
  const exception_page::detail::FontSizes& sizes = exception_page::detail::font_sizes();
  // The long tails are intended: 1.4641000000000004 is the shortest text that gives back that very
  // double, so rounding it to 1.4641 would name another value.
  EXPECT_EQ(sizes.title, "2.0736em");
  EXPECT_EQ(sizes.title_medium, "1.7490062499999994em");
  EXPECT_EQ(sizes.title_small, "1.4641000000000004em");
  EXPECT_EQ(sizes.small, "0.8333333333333334em");
  EXPECT_EQ(sizes.small_narrow, "0.9090909090909091em");
}

TEST(PageFontSizes, EmTextReadsBackToTheSameValue) {
  for (double value : {1.0, 0.1, 2.0736, 1.0 / 3.0, 1e-7, 123456.789}) {
    std::string text = exception_page::detail::em(value);
    ASSERT_EQ(text.substr(text.size() - 2), "em") << value;
    // Exact equality is right here, as the text must restore the same bits; 1.0 / 3.0 and 0.1 have
    // no finite binary form and would expose lost digits.
    EXPECT_EQ(std::stod(text.substr(0, text.size() - 2)), value) << text;
  }
  EXPECT_EQ(exception_page::detail::em(1.0), "1em");
}

TEST(PageHelpers, LabelAndClassOfFrames) {
  tracer::Configuration config;
  config.src_path = "/home/u/app";
  struct Case {
    std::optional<std::string> path;
    std::string label;
    std::string css_class;
  };
  // An absolute path is judged by what follows src_path: /home/u/app/lib/asio/include/x.hpp counts
  // as lib/asio/include/x.hpp and so gets the label asio.
  const std::vector<Case> cases = {
      {"src/app/main.cpp", "app", "app"},
      {"/home/u/app/src/skiff/route.cpp", "app", "app"},
      {"lib/foo/x", "foo", "all"},
      {"/home/u/app/lib/asio/include/x.hpp", "asio", "all"},
      {"/usr/include/c++/12/bits/stl_vector.h", "C++", "all"},
      {"/build/gcc-12/libstdc++-v3/src/c++11/functexcept.cc", "C++", "all"},
      {"/usr/include/boost/asio/detail/impl/scheduler.ipp", "C++", "all"},
      {"/usr/include/boost/asio/detail/impl.hpp", "C++", "all"},
      {"lib/c++/x.cpp", "c++", "all"},  // the library rule comes first
      {"libc++.cpp", "app", "app"},     // only a whole path component counts
      {std::nullopt, "???", "unknown"},
  };
  for (const Case& c : cases) {
    Frame frame("f()", c.path, 1, std::nullopt, &config);
    EXPECT_EQ(ExceptionPage::Helpers::label_for_frame(frame), c.label)
        << "path=" << c.path.value_or("<none>");
    EXPECT_EQ(ExceptionPage::Helpers::css_class_for_frame(frame), c.css_class)
        << "path=" << c.path.value_or("<none>");
  }
}

TEST(PageHelpers, ShownPathPrefersTheRelativePath) {
  tracer::Configuration config;
  // This src_path ends in a slash, unlike the one in the label test; the shown path must still
  // start at "src", without a slash in front.
  config.src_path = "/home/u/app/";
  struct Case {
    std::optional<std::string> path;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"/home/u/app/src/x.cpp", "src/x.cpp"},
      {"/opt/other/y.cpp", "/opt/other/y.cpp"},
      {"lib/foo/x", "lib/foo/x"},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Frame frame("f()", c.path, std::nullopt, std::nullopt, &config);
    EXPECT_EQ(ExceptionPage::Helpers::shown_path(frame), c.shown)
        << "path=" << c.path.value_or("<none>");
  }
}

TEST(PageHelpers, MessageLinesAndFirstLine) {
  struct Case {
    std::string message;
    std::vector<std::string_view> lines;
    std::string_view first;
  };
  // A line feed ends a line and does not open another: "a\n\nb\n\n" gives a, empty, b, empty, with
  // no fifth piece. An empty message has no lines, so its first line falls back to "Error", while
  // "\n" has one empty line and keeps it.
  const std::vector<Case> cases = {
      {"", {}, "Error"},
      {"\n", {""}, ""},
      {"one", {"one"}, "one"},
      {"one\n", {"one"}, "one"},
      {"one\r\ntwo\r\n", {"one", "two"}, "one"},
      {"one\rtwo", {"one\rtwo"}, "one\rtwo"},  // a lone carriage return is no break
      {"a\n\nb\n\n", {"a", "", "b", ""}, "a"},
      {"a\r", {"a\r"}, "a\r"},  // no line feed follows the last piece
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExceptionPage::Helpers::message_lines(c.message), c.lines) << "message=" << c.message;
    EXPECT_EQ(ExceptionPage::Helpers::first_message_line(c.message), c.first)
        << "message=" << c.message;
  }
}

}  // namespace
