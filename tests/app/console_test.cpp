/*
 * Checks the strategy listing against real directories on disk, and the console page against the
 * constants it is put together from. The listing tests build their entries in a scratch directory
 * that removes itself at the end of the test, then compare the returned names as one ordered
 * vector. The page tests cut sections out of the HTML by the text around them and compare these
 * with the embedded assets. The last test searches the script for DOM features that parse strings
 * as markup.
 */
#include "app/console.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/detail/console_assets.hpp"
#include "base/errors.hpp"

namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/console-test-XXXXXX";
    // mkdtemp writes the generated name over the X characters and returns the same buffer, so the
    // pattern has to be a writable array. The assignment copies it into path_ before that array
    // goes out of scope.
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\n";
  // The umask filters the mode a new file gets, so the exact bits are set afterwards. Mode 0050,
  // for example, must keep its group bits.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(ListStrategies, OnlyExecutableRegularFilesWithUtf8NamesSorted) {
  TempDir dir;
  struct Entry {
    std::string name;
    enum { file, directory, link, fifo } kind;
    mode_t mode;
    std::string target;  // of a link
  };
  const std::vector<Entry> entries = {
      {"b", Entry::file, 0755, ""},
      {"a", Entry::file, 0700, ""},
      {"B", Entry::file, 0711, ""},
      {"only-group", Entry::file, 0050, ""},
      {"plain", Entry::file, 0644, ""},
      {"folder", Entry::directory, 0755, ""},
      {"to-b", Entry::link, 0, "b"},
      {"to-plain", Entry::link, 0, "plain"},
      {"to-folder", Entry::link, 0, "folder"},
      {"dangling", Entry::link, 0, "nowhere"},
      {"pipe", Entry::fifo, 0755, ""},
      {"caf\xC3\xA9", Entry::file, 0755, ""},
      {"bad\xFF", Entry::file, 0755, ""},
      {".hidden", Entry::file, 0755, ""},
  };
  for (const auto& e : entries) {
    const std::string path = dir / e.name;
    switch (e.kind) {
      case Entry::file:
        write_file(path, e.mode);
        break;
      case Entry::directory:
        ASSERT_EQ(::mkdir(path.c_str(), e.mode), 0);
        break;
      case Entry::link:
        ASSERT_EQ(::symlink(e.target.c_str(), path.c_str()), 0);
        break;
      case Entry::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), e.mode), 0);
        break;
    }
  }
  // Root may run a file with any execute bit; anybody else only their own.
  std::vector<std::string> expected = {".hidden", "B", "a", "b", "caf\xC3\xA9", "to-b"};
  // Inserting before the last element keeps the list in byte order: "only-group" comes after the
  // name starting with "caf" and before "to-b".
  if (::geteuid() == 0) expected.insert(expected.end() - 1, "only-group");
  EXPECT_EQ(app::list_strategies(dir.path()), expected);
}

TEST(ListStrategies, EmptyAndMissingDirectories) {
  TempDir dir;
  EXPECT_TRUE(app::list_strategies(dir.path()).empty());
  try {
    app::list_strategies(dir / "missing");
    FAIL() << "a missing directory was listed";
  } catch (const errors::IOError& e) {
    // The text carries the full path and the system's reason, so the listing has to keep the error
    // number of the failed open.
    EXPECT_EQ(std::string(e.what()), "Cannot list the strategies directory '" + dir.path() +
                                         "/missing': No such file or directory");
  }
}

// The text between `open` and the next `close` in `page`, or "" when absent.
std::string between(const std::string& page, const std::string& open, const std::string& close) {
  const auto start = page.find(open);
  if (start == std::string::npos) return "";
  // The search for the end starts behind the whole opening text. With `href="` as the opening and
  // a quote as the end, an earlier start would hit the opening's own quote and give "".
  const auto end = page.find(close, start + open.size());
  if (end == std::string::npos) return "";
  return page.substr(start + open.size(), end - start - open.size());
}

TEST(ConsolePage, ItsPartsAreInPlaceVerbatim) {
  const std::string& page = app::console_page();
  EXPECT_EQ(page.find("{{"), std::string::npos) << "a marker was left in the page";
  EXPECT_EQ(between(page, "<script>", "</script>"), app::detail::kConsoleScript);
  EXPECT_EQ(between(page, "<style>", "</style>"), app::detail::kConsoleStyle);
  EXPECT_EQ(between(page, "<link rel=\"icon\" href=\"", "\""), app::detail::kConsoleLogo);
  EXPECT_EQ(between(page, "<img class=\"logo\" src=\"", "\""), app::detail::kConsoleLogo);
  // One inline script and one style: the policy names just these two.
  EXPECT_EQ(page.find("<script", page.find("<script") + 1), std::string::npos);
  // Searching from one position past the first tag finds nothing unless there is a second one.
  EXPECT_EQ(page.find("<style", page.find("<style") + 1), std::string::npos);
}

// Names, output and error texts reach the page as text: its script has no
// way in that parses a string as HTML.
TEST(ConsolePage, ItsScriptNeverParsesTextAsHtml) {
  const std::string_view script = app::detail::kConsoleScript;
  // These are plain substring searches, so even a script comment that mentions one of the names
  // fails the test.
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                           "DOMParser", "createContextualFragment", "srcdoc"})
    EXPECT_EQ(script.find(sink), std::string_view::npos) << "sink=" << sink;
}

}  // namespace
