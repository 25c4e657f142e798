/*
 * Checks how a Frame relates its path to the configured source root and how it reads the source
 * lines around its position. The SourceFile fixture supplies a file whose line n reads "line n",
 * so expected windows follow from numbers alone. Some tests rewrite or remove that file between
 * calls, which tells cached context from a fresh read. Frames take their Configuration by address,
 * so the tests declare it first and keep it alive beside them.
 */
#include "tracer/backtrace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Frame = tracer::Backtrace::Frame;
using tracer::Configuration;
namespace fs = std::filesystem;

// Gives an absent value a visible form, so that a failed comparison prints "(none)".
std::string describe(const std::optional<std::string>& value) { return value ? *value : "(none)"; }

// src_path and path are the input; relative, library and under are the results expected from
// relative_path, library_name and under_src_path.
struct PathCase {
  std::optional<std::string> src_path;
  std::optional<std::string> path;
  std::optional<std::string> relative;
  std::optional<std::string> library;
  bool under;
};

TEST(Frame, RelativePathAndLibraryName) {
  // A slash at the end of the root makes no difference, and a path that is already relative is
  // returned as it is, even without a root. The library is the segment after lib/ only when
  // something follows it: "lib/foo/x.src" gives foo, "lib/foo" gives none.
  const std::vector<PathCase> cases = {
      {"/home/u/app", "lib/foo/x.src", "lib/foo/x.src", "foo", false},
      {"/home/u/app", "/home/u/app/lib/foo/x.src", "lib/foo/x.src", "foo", true},
      {"/home/u/app/", "/home/u/app/lib/foo/x.src", "lib/foo/x.src", "foo", true},
      {"/home/u/app", "/home/u/app/src/main.cpp", "src/main.cpp", std::nullopt, true},
      {"/home/u/app", "/home/u/app/lib/foo", "lib/foo", std::nullopt, true},
      {"/home/u/app", "/elsewhere/lib/foo/x.src", std::nullopt, std::nullopt, false},
      // A sibling that shares the root's spelling is not inside it.
      {"/home/u/app", "/home/u/application/x.cpp", std::nullopt, std::nullopt, true},
      {"/home/u/app", "/home/u/app", std::nullopt, std::nullopt, true},
      {"/", "/lib/bar/y.src", "lib/bar/y.src", "bar", true},
      {"/home/ü/app", "/home/ü/app/lib/é/x", "lib/é/x", "é", true},
      {std::nullopt, "/home/u/app/lib/foo/x.src", std::nullopt, std::nullopt, false},
      {std::nullopt, "lib/foo/x.src", "lib/foo/x.src", "foo", false},
      {"/home/u/app", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("src_path " + describe(c.src_path) + ", path " + describe(c.path));
    Configuration config;
    config.src_path = c.src_path;
    Frame frame("f", c.path, 1, std::nullopt, &config);
    EXPECT_EQ(describe(frame.relative_path()), describe(c.relative));
    EXPECT_EQ(describe(frame.library_name()), describe(c.library));
    EXPECT_EQ(frame.under_src_path(), c.under);
  }
}

TEST(Frame, WithoutConfigurationUsesTheSharedOne) {
  // Leaves out the configuration argument, so the frame has to fall back to the shared object; the
  // next check compares addresses, not contents.
  Frame frame("f", fs::current_path().string() + "/lib/foo/x.src");
  EXPECT_EQ(&frame.configuration(), &tracer::configuration());
  EXPECT_EQ(tracer::configuration().src_path, fs::current_path().string());
  EXPECT_EQ(frame.relative_path(), "lib/foo/x.src");
  EXPECT_EQ(frame.library_name(), "foo");
}

// A numbered source file in a fresh directory, removed afterwards.
class SourceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs that go on at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("tracer_frame_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    path_ = (dir_ / "source.cpp").string();
    write(path_, numbered(20));
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string numbered(int count, const std::string& terminator = "\n") {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + terminator;
    return text;
  }
  static void write(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // frame reads it. Binary mode keeps the terminators as given.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::vector<std::string> range(int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i <= to; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
  }

  fs::path dir_;
  std::string path_;
};

// Without a size the configured one applies. The window's ends are not looked at when found is
// false.
struct WindowCase {
  int line;
  std::optional<int> size;
  bool found;
  int first_before, last_after;  // line numbers of the window's ends
};

TEST_F(SourceFile, ContextWindows) {
  const std::vector<WindowCase> cases = {
      {3, std::nullopt, true, 1, 8},  // the configured 5
      {1, 5, true, 1, 6},
      {10, 2, true, 8, 12},
      {18, 5, true, 13, 20},
      {20, 5, true, 15, 20},
      {21, 5, false, 0, 0},
      {0, 5, false, 0, 0},
      {-3, 5, false, 0, 0},
      {3, 0, false, 0, 0},
      {3, -1, false, 0, 0},
      {7, 2147483647, true, 1, 20},
  };
  Configuration config;
  for (const auto& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line) + ", size " +
                 (c.size ? std::to_string(*c.size) : "default"));
    Frame frame("f", path_, c.line, std::nullopt, &config);
    auto context = frame.context(c.size);
    ASSERT_EQ(context.has_value(), c.found);
    // Ends the cases that expect no context: a line outside the file, or a size below 1.
    if (!context) continue;
    EXPECT_EQ(context->line_number, c.line);
    EXPECT_EQ(context->line_text, "line " + std::to_string(c.line));
    EXPECT_EQ(context->lines_before, range(c.first_before, c.line - 1));
    EXPECT_EQ(context->lines_after, range(c.line + 1, c.last_after));
    // to_h must give the whole window keyed by line number, with the frame's own line between
    // those before and after.
    std::map<std::int64_t, std::string> expected;
    for (int i = c.first_before; i <= c.last_after; ++i) expected[i] = "line " + std::to_string(i);
    EXPECT_EQ(context->to_h(), expected);
  }
}

TEST_F(SourceFile, ContextSizeComesFromTheConfiguration) {
  Configuration config;
  config.context_lines = 1;
  Frame frame("f", path_, 5, std::nullopt, &config);
  EXPECT_EQ(frame.context()->lines_before, range(4, 4));
  // With no configured size there is no context unless the call names one. The checks use new
  // frames, so nothing cached by the frame above can answer them.
  config.context_lines = std::nullopt;
  EXPECT_FALSE(Frame("f", path_, 5, std::nullopt, &config).context());
  EXPECT_TRUE(Frame("f", path_, 5, std::nullopt, &config).context(3));
}

TEST_F(SourceFile, ContextIsReadOncePerSize) {
  Configuration config;
  Frame frame("f", path_, 10, std::nullopt, &config);
  auto first = frame.context(2);
  ASSERT_TRUE(first);
  write(path_, "changed\n");
  auto again = frame.context(2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->line_text, "line 10");
  EXPECT_EQ(again->lines_after, range(11, 12));

  Frame copy = frame;  // copies carry the cache along
  // With the file gone, the copy can answer only from the cache it took over.
  fs::remove(path_);
  EXPECT_EQ(copy.context(2)->line_text, "line 10");
  // Another size is not cached and the file is gone.
  EXPECT_FALSE(frame.context(3));
}

TEST_F(SourceFile, NoContextIsNotCached) {
  Configuration config;
  Frame frame("f", path_, 25, std::nullopt, &config);
  EXPECT_FALSE(frame.context(2));
  write(path_, numbered(30));
  EXPECT_EQ(frame.context(2)->line_text, "line 25");
}

TEST_F(SourceFile, UnreadableSourcesGiveNoContext) {
  Configuration config;
  // The cases up to the pipe lack, in turn, a path, a line number, an existing file and a regular
  // file, the last being a directory.
  EXPECT_FALSE(Frame("f", std::nullopt, 3, std::nullopt, &config).context());
  EXPECT_FALSE(Frame("f", path_, std::nullopt, std::nullopt, &config).context());
  EXPECT_FALSE(Frame("f", (dir_ / "missing.cpp").string(), 3, std::nullopt, &config).context());
  EXPECT_FALSE(Frame("f", dir_.string(), 3, std::nullopt, &config).context());
  std::string fifo = (dir_ / "pipe").string();
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so the
  // reader has to turn it down without waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(Frame("f", fifo, 3, std::nullopt, &config).context());
}

TEST_F(SourceFile, LineTerminatorsAndLongLines) {
  Configuration config;
  write(path_, numbered(4, "\r\n") + "no terminator");
  auto context = Frame("f", path_, 5, std::nullopt, &config).context(1);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->line_text, "no terminator");
  EXPECT_EQ(context->lines_before, range(4, 4));

  // Lines that straddle the reader's buffer.
  std::string long_line(200000, 'x');
  write(path_, "a\n" + long_line + "\nb\n" + long_line);
  auto straddling = Frame("f", path_, 3, std::nullopt, &config).context(1);
  ASSERT_TRUE(straddling);
  EXPECT_EQ(straddling->lines_before, std::vector<std::string>{long_line});
  EXPECT_EQ(straddling->line_text, "b");
  EXPECT_EQ(straddling->lines_after, std::vector<std::string>{long_line});
}

TEST_F(SourceFile, ParsedFramesFindTheirSource) {
  Configuration config;
  auto backtrace = tracer::parse({path_ + ":4:2 in 'f' at 0x1"}, config);
  ASSERT_EQ(backtrace.frames.size(), 1u);
  auto context = backtrace.frames[0].context(1);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->line_text, "line 4");
}

}  // namespace
