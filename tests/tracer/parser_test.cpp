/*
 * Pins down how textual backtrace lines become frames, and the regex and configuration pieces this
 * rests on. A line first passes through the configuration's filters in order, any of which may
 * rewrite or drop it; what is left goes to the frame parser, which tries several line forms and
 * falls back to taking the whole line as the method. Frames keep a reference to the configuration
 * they were parsed with, so the tests compare its address and keep it alive as long as the frames.
 */
#include "tracer/backtrace.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace {

using tracer::Backtrace;
using tracer::Configuration;

// One input line and the frame it should give. When method is empty the remaining fields are not
// compared, as there is no frame to read them from.
struct LineCase {
  std::string line;
  std::optional<std::string> method;  // nothing: the line does not parse
  std::optional<std::string> path;
  std::optional<std::int32_t> line_number;
  std::optional<std::int32_t> column;
};

// Lets a missing path be compared and printed as plain text in a failure message.
std::string describe(const std::optional<std::string>& value) { return value ? *value : "(none)"; }

TEST(FrameParser, ReadsEachLineForm) {
  // Numbers that do not fit 32 bits are left out without failing the line: 99999999999 is above
  // 2147483647, so that line number is missing while path and method are still read. A leading '*'
  // is not part of the method, and a quote inside the method does not end it, as in 'it's'.
  const std::vector<LineCase> cases = {
      // First form: path, line, column, method, address.
      {"src/app/main.cpp:12:7 in 'app::run()' at 0x55d0c3a1b2c4", "app::run()", "src/app/main.cpp",
       12, 7},
      {"src/app/main.cpp:12 in 'app::run()' at 0x55d0c3a1b2c4", "app::run()", "src/app/main.cpp",
       12, std::nullopt},
      {"src/app/main.cpp:12 in 'app::run()' at 0x55D0C3A1B2C4", "app::run()", "src/app/main.cpp",
       12, std::nullopt},
      {"src/app/main.cpp:12 in 'app::run()' at 0X55D0", "app::run()", "src/app/main.cpp", 12,
       std::nullopt},
      {"src/app/main.cpp in 'app::run()'", "app::run()", "src/app/main.cpp", std::nullopt,
       std::nullopt},
      {"/usr/include/c++/12/bits/stl_vector.h:1125 in '*std::vector<int>::at(unsigned long)'",
       "std::vector<int>::at(unsigned long)", "/usr/include/c++/12/bits/stl_vector.h", 1125,
       std::nullopt},
      {"x.cpp:1 in 'it's' at 0x1", "it's", "x.cpp", 1, std::nullopt},
      {"x.cpp:99999999999 in 'f'", "f", "x.cpp", std::nullopt, std::nullopt},
      {"x.cpp:3:99999999999 in 'f'", "f", "x.cpp", 3, std::nullopt},
      // Second form: a block.
      {"~proc2Proc@src/server.cr:10 at 0xABCDEF", "~proc2Proc", "src/server.cr", 10, std::nullopt},
      {"~block@lib/foo/x.src:3", "~block", "lib/foo/x.src", 3, std::nullopt},
      // Third form: address, method, offset, repeat count; no path.
      {"[0x7f3e2a1b2c4d] *__libc_start_main +128 (3 times)", "__libc_start_main", std::nullopt,
       std::nullopt, std::nullopt},
      {"[0X7F3E2A1B2C4D] std::terminate() +12", "std::terminate()", std::nullopt, std::nullopt,
       std::nullopt},
      // Anything else: the whole line is the method.
      {"main", "main", std::nullopt, std::nullopt, std::nullopt},
      {"a.cpp:1 in 'f' at 0xZZ", "a.cpp:1 in 'f' at 0xZZ", std::nullopt, std::nullopt,
       std::nullopt},
      {"[0x12] no offset", "[0x12] no offset", std::nullopt, std::nullopt, std::nullopt},
      // Only the address ignores case.
      {"a.cpp:1 IN 'f' AT 0xAB", "a.cpp:1 IN 'f' AT 0xAB", std::nullopt, std::nullopt,
       std::nullopt},
      // No method: nothing, even though a pattern matched.
      {"src/a.cpp:3 in ''", std::nullopt, {}, {}, {}},
      {"src/a.cpp:3 in ' \t'", std::nullopt, {}, {}, {}},
      {"[0x12]  +5", std::nullopt, {}, {}, {}},
      {"", std::nullopt, {}, {}, {}},
      {"   ", std::nullopt, {}, {}, {}},
      {"two\nlines", std::nullopt, {}, {}, {}},
  };
  Configuration config;
  for (const auto& c : cases) {
    // The line is printed escaped, so that blank, tab and newline cases can be told apart in the
    // output.
    SCOPED_TRACE("line: " + errors::inspect(c.line));
    auto frame = Backtrace::Frame::Parser::parse_optional(c.line, config);
    ASSERT_EQ(frame.has_value(), c.method.has_value());
    if (!frame) continue;
    EXPECT_EQ(frame->method, *c.method);
    EXPECT_EQ(describe(frame->path), describe(c.path));
    EXPECT_EQ(frame->line_number, c.line_number);
    EXPECT_EQ(frame->column, c.column);
    // Compares addresses: the frame must refer to the very configuration passed in, not to an
    // equal one.
    EXPECT_EQ(&frame->configuration(), &config);
  }
}

TEST(FrameParser, ParseRaisesWithTheQuotedLine) {
  // Expected messages are raw strings, so the \t there is a backslash and a letter, while the
  // input holds a real tab.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"(Error parsing line: "")"},
      {"\t", R"(Error parsing line: "\t")"},
      {"say \"hi\" in ''", R"(Error parsing line: "say \"hi\" in ''")"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE("line: " + errors::inspect(line));
    try {
      Backtrace::Frame::Parser::parse(line, tracer::configuration());
      // ADD_FAILURE records the error and goes on to the next case, where FAIL would leave the
      // test.
      ADD_FAILURE() << "no error";
    } catch (const errors::ArgumentError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(BacktraceParser, DropsIgnoredLinesAndKeepsOrder) {
  // Seven of these ten lines belong to the throwing and unwinding machinery. They are spread among
  // the others to show that the survivors keep their relative order.
  const std::vector<std::string> lines = {
      "src/a.cpp:1 in 'first' at 0x1",
      "[0x7f0000001234] __cxa_throw +52",
      "libgcc_s.so.1 in '_Unwind_RaiseException' at 0x2",
      "src/b.cpp:2 in 'CallStack::unwind' at 0x3",
      "caller:src/c.cpp:3",
      "raise<ArgumentError>:NoReturn",
      "_sigtramp",
      "[0x4] __cxa_rethrow +8",
      "src/d.cpp:4 in 'second' at 0x5",
      "third",
  };
  auto backtrace = tracer::parse(lines);
  std::vector<std::string> methods;
  for (const auto& frame : backtrace.frames) methods.push_back(frame.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"first", "second", "third"}));
}

// Parsing is all or nothing: the good lines around an empty one do not come back as a partial
// backtrace.
TEST(BacktraceParser, OneBadLineFailsTheWholeParse) {
  try {
    tracer::parse({"src/a.cpp:1 in 'f'", "", "g"});
    FAIL() << "no error";
  } catch (const errors::ArgumentError& e) {
    EXPECT_STREQ(e.what(), R"(Error parsing line: "")");
  }
  // A dropped line never reaches the frame parser.
  EXPECT_TRUE(tracer::parse({"CallStack"}).frames.empty());
}

TEST(BacktraceParser, RunsFiltersInOrderUntilOneDrops) {
  Configuration config;
  int third_calls = 0;
  // Added after the default filter, so it sees only lines that one let through. It turns
  // "src/a.cpp:1" into "src/a.cpp:1 in 'f'", which is why the frame below has a method.
  config.line_filters.push_back([](std::string line) -> std::optional<std::string> {
    line += " in 'f'";
    return line;
  });
  config.line_filters.push_back([](std::string line) -> std::optional<std::string> {
    // The earlier filter only appends, so the line still begins with "skip" here.
    if (line.find("skip") == 0) return std::nullopt;
    return line;
  });
  config.line_filters.push_back([&](std::string line) -> std::optional<std::string> {
    ++third_calls;
    return line;
  });
  auto backtrace = tracer::parse({"src/a.cpp:1", "skip.cpp:2", "CallStack.cpp:3"}, config);
  ASSERT_EQ(backtrace.frames.size(), 1u);
  EXPECT_EQ(backtrace.frames[0].method, "f");
  EXPECT_EQ(backtrace.frames[0].path, "src/a.cpp");
  EXPECT_EQ(&backtrace.frames[0].configuration(), &config);
  // Of three lines only the first gets this far: the second is dropped by the filter just before,
  // the third by the default one.
  EXPECT_EQ(third_calls, 1);
}

TEST(Configuration, PatternsAndDefaults) {
  EXPECT_EQ(Configuration::ADDR_FORMAT.source(), "(?<addr>0x[a-f0-9]+)");
  // The source text spells only lowercase, so this match shows that the pattern ignores case,
  // which source() does not reveal.
  EXPECT_TRUE(Configuration::ADDR_FORMAT.match("0XABC"));
  Configuration config;
  EXPECT_EQ(config.context_lines, 5);
  EXPECT_EQ(config.app_path_pattern.source(), "^src/");
  EXPECT_EQ(config.lib_path_pattern.source(), "^lib/(?<name>[^/]+)/(?:.+)");
  EXPECT_EQ(config.line_filters.size(), 1u);
  // Two calls give the same object, so a frame may hold a reference to it.
  EXPECT_EQ(&tracer::configuration(), &tracer::configuration());
}

TEST(RuntimeLibrary, RecognisesBothDirectoryForms) {
  EXPECT_TRUE(tracer::in_runtime_library("/usr/include/c++/12/bits/stl_vector.h"));
  EXPECT_TRUE(tracer::in_runtime_library("../../../libstdc++-v3/src/c++11/functexcept.cc"));
  // The "c++" has to be a directory of the path; in a file name it does not count.
  EXPECT_FALSE(tracer::in_runtime_library("src/c++.cpp"));
  EXPECT_TRUE(tracer::in_runtime_library("/usr/include/boost/asio/impl/awaitable.hpp"));
  // The include directory counts only at the start of the path, so an application's own copy of
  // such a tree is not taken for the library.
  EXPECT_FALSE(tracer::in_runtime_library("/home/u/app/usr/include/x.hpp"));
  EXPECT_FALSE(tracer::in_runtime_library("/usr/lib/x86_64-linux-gnu/libstdc++.so.6"));
}

TEST(Regex, CompileErrorsNameTheOffset) {
  try {
    tracer::Regex("(abc");
    FAIL() << "no error";
  } catch (const errors::ArgumentError& e) {
    // The offset is where the compiler noticed the problem: "(abc" has four characters, so 4 is
    // the end of the pattern.
    EXPECT_STREQ(e.what(), "missing closing parenthesis at offset 4");
  }
}

TEST(Regex, DeferredCompilesOnFirstUseAndReportsErrorsThere) {
  tracer::Regex bad("(abc", tracer::Regex::kDeferred);
  EXPECT_EQ(bad.source(), "(abc");
  // The second round checks that a failed compile is reported on every use, not only on the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      bad.search("abc");
      FAIL() << "no error on attempt " << attempt;
    } catch (const errors::ArgumentError& e) {
      EXPECT_STREQ(e.what(), "missing closing parenthesis at offset 4") << attempt;
    }
  }
  EXPECT_THROW(bad.match("abc"), errors::ArgumentError);

  // Copies share one compile, whichever is used first.
  const tracer::Regex good("x(?<hex>[a-f]+)", tracer::Regex::kIgnoreCase | tracer::Regex::kDeferred);
  // Copied before either object has been used, so the pattern is still uncompiled at this point.
  const tracer::Regex copy = good;
  // Case is ignored for matching, but the captured text keeps its own: the group yields "aF", not
  // "af".
  EXPECT_EQ(copy.match("XaF")->named("hex"), "aF");
  EXPECT_TRUE(good.search("0xBEEF"));
  // The text starts with '0', so the anchored match fails where the search finds "xBEEF" one
  // character in.
  EXPECT_FALSE(good.match("0xBEEF"));
}

TEST(Regex, MatchIsAnchoredSearchIsNot) {
  tracer::Regex re("b(?<rest>c)?");
  EXPECT_FALSE(re.match("abc"));
  EXPECT_TRUE(re.search("abc"));
  auto m = re.match("b");
  ASSERT_TRUE(m);
  // A group that took no part in the match and a name the pattern does not have both read as
  // empty, without an error.
  EXPECT_FALSE(m->named("rest"));
  EXPECT_FALSE(m->named("missing"));
  EXPECT_EQ(re.match("bc")->named("rest"), "c");
}

}  // namespace
