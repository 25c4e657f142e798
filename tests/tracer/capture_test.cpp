/*
 * Checks that a caught exception yields the backtrace of its original throw. The throwers note
 * their line in throw_line, caught turns a throw into an exception_ptr, and lines_of rethrows that
 * to read the recorded lines. Since the next thrower overwrites throw_line, expectations are
 * compared before another one runs. Further tests cover rethrows, exceptions that were not thrown,
 * records displaced by newer ones and traces taken without an exception.
 */
#include "tracer/capture.hpp"

#include <gtest/gtest.h>

#include <boost/throw_exception.hpp>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "tracer/backtrace.hpp"

namespace {

using tracer::Backtrace;
using tracer::Configuration;

// Must match this source's place in the checkout, since the frames' paths are compared with it.
constexpr const char* THIS_FILE = "tests/tracer/capture_test.cpp";

int throw_line = 0;  // set by each thrower to the line that throws

// noinline keeps the thrower a function of its own, with its own frame in the trace.
[[gnu::noinline]] void throw_ours() {
  // __LINE__ + 1 names the next line, so the two statements must stay adjacent, here and in the
  // other throwers.
  throw_line = __LINE__ + 1;
  throw errors::KeyError("Missing hash key: \"strategy\"");
}

[[gnu::noinline]] int vector_at(const std::vector<int>& values) {
  throw_line = __LINE__ + 1;
  // The size is one past the last index, so at() throws from inside the library; the expected line
  // is this call.
  return values.at(values.size());
}

[[gnu::noinline]] int string_to_int(const std::string& text) {
  throw_line = __LINE__ + 1;
  return std::stoi(text);
}

// The std::exception base lies at an offset from the object's start.
struct Mixin {
  virtual ~Mixin() = default;
  long padding = 0;
};
// With Mixin as the first base, a std::exception reference to the object has a different address
// from the object itself, and the trace must still be found.
struct Tagged : Mixin, std::runtime_error {
  Tagged() : std::runtime_error("tagged") {}
};

[[gnu::noinline]] void throw_tagged() {
  throw_line = __LINE__ + 1;
  throw Tagged();
}

[[gnu::noinline]] void throw_boost() {
  throw_line = __LINE__ + 1;
  boost::throw_exception(std::invalid_argument("boost"));
}

std::exception_ptr caught(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    return std::current_exception();
  }
  // Null means the body did not throw, which callers can assert on.
  return nullptr;
}

std::vector<std::string> lines_of(const std::exception_ptr& error) {
  try {
    // Needs a non-null pointer. The rethrow must not replace the recorded trace with one that
    // starts here.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return tracer::backtrace_lines(e);
  }
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

// The first frame in our own sources: those carry checkout-relative paths,
// while inlined library templates (std::, boost::) carry absolute ones.
const Backtrace::Frame* first_application_frame(const Backtrace& backtrace) {
  // The result points into backtrace, so it is valid only as long as that object lives and its
  // frames are unchanged.
  for (const auto& frame : backtrace.frames)
    if (frame.path && !frame.path->starts_with('/')) return &frame;
  return nullptr;
}

struct ThrowCase {
  std::string name;
  std::function<void()> body;
};

TEST(Capture, EveryThrowCarriesItsTrace) {
  const std::vector<ThrowCase> cases = {
      {"our own error", throw_ours},
      {"std::vector::at",
       [] {
         vector_at({1, 2, 3});
       }},
      {"std::stoi", [] { string_to_int("not a number"); }},
      {"a base at an offset", throw_tagged},
      {"boost::throw_exception", throw_boost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = caught(c.body);
    ASSERT_TRUE(error);
    auto lines = lines_of(error);
    // Adds the whole trace to the message of a failed check below.
    SCOPED_TRACE("trace:" + joined(lines));
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
      // Source frames in the first form; the others without a path.
      bool first = Configuration::LINE_PATTERNS[0].match(line).has_value();
      bool third = Configuration::LINE_PATTERNS[2].match(line).has_value();
      EXPECT_TRUE(first || third) << line;
      EXPECT_FALSE(Configuration::IGNORED_LINES_PATTERN.search(line)) << line;
    }
    auto backtrace = tracer::parse(lines);
    auto* frame = first_application_frame(backtrace);
    ASSERT_NE(frame, nullptr);
    // For the library throws, the frames ahead of this one belong to std or boost, so this is the
    // call that led into them.
    EXPECT_EQ(frame->path, THIS_FILE);
    EXPECT_EQ(frame->line_number, throw_line);
    EXPECT_EQ(frame->column, std::nullopt);
  }
}

TEST(Capture, TraceStartsAtTheThrowingFunction) {
  auto lines = lines_of(caught(throw_ours));
  ASSERT_FALSE(lines.empty());
  // Looks at the very first line, so a frame of the capturing code ahead of the thrower would fail
  // the test.
  auto frame = Backtrace::Frame::Parser::parse(lines.front(), tracer::configuration());
  EXPECT_EQ(frame.method, "(anonymous namespace)::throw_ours()") << joined(lines);
  EXPECT_EQ(frame.line_number, throw_line);
}

TEST(Capture, RethrowKeepsTheOriginalTrace) {
  auto error = caught([] {
    try {
      throw_ours();
    } catch (...) {
      throw;
    }
  });
  int thrown_at = throw_line;
  auto backtrace = tracer::parse(lines_of(error));
  ASSERT_FALSE(backtrace.frames.empty());
  EXPECT_EQ(backtrace.frames.front().line_number, thrown_at);
}

TEST(Capture, NoTraceForExceptionsNeverThrown) {
  errors::RuntimeError never_thrown("quiet");
  EXPECT_TRUE(tracer::backtrace_lines(never_thrown).empty());
  std::out_of_range made("made");
  EXPECT_TRUE(tracer::backtrace_lines(made).empty());
}

TEST(Capture, OverwrittenRecordsGiveNoTrace) {
  auto oldest = caught(throw_ours);
  std::vector<std::exception_ptr> newer;
  // Together the checks below pin the limit: after 64 newer throws the oldest trace is gone, while
  // the first of those 64 still has its own. Holding the exceptions in newer keeps them alive, so
  // their addresses are not reused.
  for (int i = 0; i < 64; ++i) newer.push_back(caught(throw_ours));
  EXPECT_TRUE(lines_of(oldest).empty());
  EXPECT_FALSE(lines_of(newer.back()).empty());
  EXPECT_FALSE(lines_of(newer.front()).empty());
}

TEST(Capture, CurrentTraceStartsAtTheCaller) {
  // Must stay directly above the call whose line it names.
  int line = __LINE__ + 1;
  auto lines = tracer::current_backtrace_lines();
  ASSERT_FALSE(lines.empty());
  auto frame = Backtrace::Frame::Parser::parse(lines.front(), tracer::configuration());
  EXPECT_EQ(frame.path, THIS_FILE) << joined(lines);
  EXPECT_EQ(frame.line_number, line);
}

TEST(Capture, WarmUpLeavesCaptureWorking) {
  tracer::warm_up();
  EXPECT_FALSE(lines_of(caught(throw_ours)).empty());
}

}  // namespace
