/*
 * Checks app::load_strategy_settings, which reads one YAML file per strategy from a settings
 * directory and matches the file names against the executables of a strategies directory. The
 * fixture builds both directories anew for each test; a test writes files and then calls load() to
 * compare the parsed settings, or refusal() to compare the error line. Expected settings start
 * from a default StrategySettings, so a key that changes a field it should not touch fails as
 * well. One test needs no files and checks how time_limit combines a strategy's limit with the
 * server's.
 */
#include "app/strategy_settings.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::StrategySettings;
using Body = StrategySettings::Body;
using Duration = StrategySettings::Duration;
using Limits = StrategySettings::Limits;

// A strategies directory with the executables `hello` and `a.b`, a file that
// is not executable and a folder, next to an empty settings directory.
class StrategySettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X's in place
    // with the name it created.
    char pattern[] = "/tmp/strategy-settings-test-XXXXXX";
    // Stops SetUp on failure. With root_ still empty, the paths built below would start at the
    // root of the file system.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directory(strategies());
    fs::create_directory(settings());
    const std::pair<const char*, mode_t> kFiles[] = {
        {"hello", 0755}, {"a.b", 0755}, {"plain", 0644}};
    for (const auto& [name, mode] : kFiles) {
      std::ofstream(strategies() + "/" + name) << "#!/bin/sh\n";
      // Sets the mode explicitly, since a file created through a stream gets no execute bit and
      // its mode also depends on the umask.
      ASSERT_EQ(::chmod((strategies() + "/" + name).c_str(), mode), 0);
    }
    // A directory normally has execute bits too, so a lookup that tested only the permission would
    // take this one for a strategy.
    fs::create_directory(strategies() + "/folder");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Built from root_ on each call, so it is valid only once SetUp has run.
  std::string strategies() const { return root_ + "/strategies"; }
  std::string settings() const { return root_ + "/settings.d"; }

  // Replaces a file of the same name, which lets the table tests rewrite hello.yaml for each row.
  void write(const std::string& file_name, const std::string& content) {
    std::ofstream(settings() + "/" + file_name, std::ios::binary) << content;
  }
  // For tests whose file names change from row to row: a file left behind would be loaded again
  // and could be reported in place of the new one.
  void clear_settings() {
    fs::remove_all(settings());
    fs::create_directory(settings());
  }

  // A refusal is not caught here, so in a test that expects success it fails the test with the
  // exception.
  app::StrategySettingsTable load() const {
    return app::load_strategy_settings(settings(), strategies());
  }
  // The line a load is refused with, or "" when it succeeds.
  std::string refusal(const std::string& settings_dir) const {
    // The table is dropped and only the outcome matters. Exceptions other than
    // StrategySettingsError pass through and fail the test.
    try {
      app::load_strategy_settings(settings_dir, strategies());
    } catch (const app::StrategySettingsError& e) {
      return e.what();
    }
    return "";
  }
  // The usual case; the overload above is for a directory that is missing or spelled differently.
  std::string refusal() const { return refusal(settings()); }

  // Kept as plain text because the expected messages are built from it and compared character by
  // character.
  std::string root_;
};

TEST_F(StrategySettingsFiles, ReadsEveryKey) {
  // working_dir must be an existing absolute directory, and root_ is one that is sure to be there.
  write("hello.yaml",
        "# every key\n"
        "description: Says hello\n"
        "timeout: 2.5\n"
        "kill_grace: 0\n"
        "max_running: 3\n"
        "body: stdin\n"
        "env:\n"
        "  MARKET: XNYS\n"
        "  RATE: 1.50\n"
        "  EMPTY: \"\"\n"
        "working_dir: " +
            root_ +
            "\n"
            "failure_status: 503\n"
            "limits:\n"
            "  memory: 512M\n"
            "  cpu_seconds: 60\n"
            "  open_files: 256\n"
            "  file_size: 64K\n");
  // Only the final ".yaml" is cut off, so a strategy name may contain a dot itself: this file
  // belongs to `a.b`.
  write("a.b.yaml", "");
  const app::StrategySettingsTable table = load();

  StrategySettings expected;
  expected.description = "Says hello";
  expected.timeout = 2500ms;
  expected.kill_grace = 0s;
  expected.max_running = 3;
  expected.body = Body::kStdin;
  // Values stay as the text in the file: RATE keeps its last zero instead of becoming the number
  // 1.5, and a quoted empty value is allowed.
  expected.env = {{"MARKET", "XNYS"}, {"RATE", "1.50"}, {"EMPTY", ""}};
  expected.working_dir = root_;
  expected.failure_status = 503;
  // 512M is 512 * 2^20 = 536870912 bytes, and 64K below is 64 * 2^10 = 65536.
  expected.limits.memory = 512u << 20;
  expected.limits.cpu_seconds = 60;
  expected.limits.open_files = 256;
  expected.limits.file_size = 64u << 10;
  ASSERT_NE(table.find("hello"), nullptr);
  EXPECT_EQ(*table.find("hello"), expected);
  // An empty file is a strategy with nothing of its own.
  ASSERT_NE(table.find("a.b"), nullptr);
  EXPECT_EQ(*table.find("a.b"), StrategySettings{});
  // A strategy without a settings file has no entry, and find gives null for it.
  EXPECT_EQ(table.find("plain"), nullptr);
  // Entries come from the settings files alone, not from what lies in the strategies directory.
  EXPECT_EQ(table.entries().size(), 2u);
}

// Each case sets what its file should give on top of the defaults.
TEST_F(StrategySettingsFiles, ValueForms) {
  // The change is a function so that a row names just the fields it affects; an empty one says
  // that the file must leave the defaults as they are.
  struct Case {
    std::string yaml;
    std::function<void(StrategySettings&)> set;
  };
  using S = StrategySettings;
  // A timeout of 0 is stored as zero and not as absent, because time_limit treats the two
  // differently. "body: argument" names the default and so changes nothing. 17179869183G is (2^34
  // - 1) * 2^30, or 2^64 - 2^30, the largest count of G that fits in 64 bits.
  const std::vector<Case> kCases = {
      {"# nothing but a comment\n", [](S&) {}},
      {"---\n", [](S&) {}},
      {"timeout: 0\n", [](S& s) { s.timeout = 0s; }},
      {"timeout: 0.000\n", [](S& s) { s.timeout = 0s; }},
      {"timeout: 30\n", [](S& s) { s.timeout = 30s; }},
      {"timeout: 0.0000000001\n", [](S& s) { s.timeout = 1ns; }},
      {"timeout: 1000000000\n", [](S& s) { s.timeout = 1'000'000'000s; }},
      {"\"timeout\": 5\n", [](S& s) { s.timeout = 5s; }},
      {"kill_grace: 007\n", [](S& s) { s.kill_grace = 7s; }},
      {"max_running: 1000000000\n", [](S& s) { s.max_running = 1'000'000'000; }},
      {"body: argument\n", [](S&) {}},
      {"body: \"stdin\"\n", [](S& s) { s.body = Body::kStdin; }},
      {"env: {}\n", [](S&) {}},
      {"env: {_x9: yes, Path: ~/bin}\n",
       [](S& s) {
         // Neither value is interpreted: "yes" does not become a boolean, and "~/bin" is not
         // expanded to a home directory.
         s.env = {{"_x9", "yes"}, {"Path", "~/bin"}};
       }},
      {"failure_status: 500\n", [](S& s) { s.failure_status = 500; }},
      {"failure_status: 599\n", [](S& s) { s.failure_status = 599; }},
      {"description: |\n  two\n  lines\n", [](S& s) { s.description = "two\nlines\n"; }},
      {"description: 42\n", [](S& s) { s.description = "42"; }},
      {"limits: {}\n", [](S&) {}},
      {"limits: {memory: 1}\n", [](S& s) { s.limits.memory = 1; }},
      {"limits: {memory: 1K}\n", [](S& s) { s.limits.memory = 1024; }},
      {"limits: {memory: 2G}\n", [](S& s) { s.limits.memory = 2ull << 30; }},
      {"limits: {file_size: 17179869183G}\n",
       [](S& s) { s.limits.file_size = 17179869183ull << 30; }},
      {"limits: {cpu_seconds: 1, open_files: 1048576}\n",
       [](S& s) {
         s.limits.cpu_seconds = 1;
         s.limits.open_files = 1048576;
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.yaml);
    write("hello.yaml", c.yaml);
    const app::StrategySettingsTable table = load();
    // Starts from the defaults for each row, so nothing set for an earlier row carries over.
    StrategySettings expected;
    c.set(expected);
    ASSERT_NE(table.find("hello"), nullptr);
    EXPECT_EQ(*table.find("hello"), expected);
  }
}

TEST(StrategySettings, TimeLimitFallsBackToTheServers) {
  struct Case {
    std::optional<Duration> own;
    std::optional<Duration> server;
    std::optional<Duration> expected;
  };
  // A strategy with no timeout of its own takes the server's, its own value wins over the
  // server's, and its own 0 lifts the limit: with 0s against the server's 30s the result is no
  // limit at all.
  const Case kCases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, 30s, 30s},
      {0s, 30s, std::nullopt},
      {0s, std::nullopt, std::nullopt},
      {5s, 30s, 5s},
      {90s, std::nullopt, 90s},
  };
  for (const auto& c : kCases) {
    StrategySettings s;
    s.timeout = c.own;
    // Absent limits are printed as -1 in a failure, a count that no row uses as a real duration.
    EXPECT_EQ(s.time_limit(c.server), c.expected)
        << "own=" << (c.own ? c.own->count() : -1)
        << " server=" << (c.server ? c.server->count() : -1);
  }
}

TEST_F(StrategySettingsFiles, RefusesWithFileAndLine) {
  // These endings tell the reader which form is accepted. They are shared so that each kind of
  // value is refused in the same words wherever it appears.
  const std::string seconds = " (seconds, e.g. 30 or 0.5)";
  const std::string count = " (a whole number, 1 or more)";
  const std::string bytes = " (bytes, 1 or more, e.g. 65536, 512K, 64M or 2G)";
  const std::string status = " (an HTTP status from 500 to 599)";
  const std::string env_name = " (letters, digits and _, not starting with a digit)";
  struct Case {
    std::string yaml;
    std::string error;  // after "<file>:"
  };
  const std::vector<Case> kCases = {
      // The file as a whole
      {"timeuot: 5\n", "1: unknown key \"timeuot\""},
      {"description: x\ntimeout: 1\ntimeout: 2\n", "3: duplicate key \"timeout\""},
      {"- timeout: 1\n", "1: invalid settings: a list (a map of keys)"},
      {"just text\n", "1: invalid settings: \"just text\" (a map of keys)"},
      {"[a]: 1\n", "1: invalid key: a list (a name)"},
      {"timeout: 1\n---\ntimeout: 2\n", "3: more than one document"},
      {"timeout: 1\nenv: {A: 1\n", "3: end of map flow not found"},
      {"timeout: 1\n  body: stdin\n", "2: illegal map value"},
      {"description: x\n\n# a comment\ntimeout: abc\n", "4: invalid timeout: \"abc\"" + seconds},
      // A value left empty is named at its key's line
      {"description:\ntimeout: 1\n", "1: invalid description: nothing (text)"},
      {"timeout: ~\n", "1: invalid timeout: nothing" + seconds},
      {"description: [a]\n", "1: invalid description: a list (text)"},
      // Durations take the environment's forms, and no text in quotes
      {"timeout: -1\n", "1: invalid timeout: \"-1\"" + seconds},
      {"timeout: 1e3\n", "1: invalid timeout: \"1e3\"" + seconds},
      {"timeout: .5\n", "1: invalid timeout: \".5\"" + seconds},
      {"timeout: 30s\n", "1: invalid timeout: \"30s\"" + seconds},
      {"timeout: 1000000001\n", "1: invalid timeout: \"1000000001\"" + seconds},
      {"timeout: \"30\"\n", "1: invalid timeout: \"30\" in quotes" + seconds},
      {"timeout: {s: 1}\n", "1: invalid timeout: a map" + seconds},
      {"kill_grace: -0.5\n", "1: invalid kill_grace: \"-0.5\"" + seconds},
      // Counts
      {"max_running: 0\n", "1: invalid max_running: \"0\"" + count},
      {"max_running: 2.5\n", "1: invalid max_running: \"2.5\"" + count},
      {"max_running: +3\n", "1: invalid max_running: \"+3\"" + count},
      {"max_running: 0x10\n", "1: invalid max_running: \"0x10\"" + count},
      {"max_running: 1000000001\n", "1: invalid max_running: \"1000000001\"" + count},
      {"max_running: 18446744073709551617\n",
       "1: invalid max_running: \"18446744073709551617\"" + count},
      // body
      {"body: file\n", "1: invalid body: \"file\" (argument or stdin)"},
      {"body: [stdin]\n", "1: invalid body: a list (argument or stdin)"},
      // env
      {"env: [A]\n", "1: invalid env: a list (a map of names to text)"},
      {"env:\n", "1: invalid env: nothing (a map of names to text)"},
      {"env:\n  1A: x\n", "2: invalid env name: \"1A\"" + env_name},
      {"env:\n  A=B: x\n", "2: invalid env name: \"A=B\"" + env_name},
      {"env:\n  \"\": x\n", "2: invalid env name: \"\"" + env_name},
      {"env:\n  A: [x]\n", "2: invalid env.A: a list (text)"},
      {"env:\n  A:\n  B: x\n", "2: invalid env.A: nothing (text)"},
      {"env:\n  A: \"a\\0b\"\n", "2: invalid env.A: \"a\\u0000b\" in quotes (text without NUL)"},
      {"env:\n  A: x\n  A: y\n", "3: duplicate key \"A\" in env"},
      // working_dir
      {"working_dir: tmp\n", "1: invalid working_dir: \"tmp\" (an absolute directory)"},
      {"working_dir: " + root_ + "/none\n",
       "1: invalid working_dir: \"" + root_ + "/none\" (No such file or directory)"},
      {"working_dir: " + strategies() + "/hello\n",
       "1: invalid working_dir: \"" + strategies() + "/hello\" (not a directory)"},
      // failure_status
      {"failure_status: 499\n", "1: invalid failure_status: \"499\"" + status},
      {"failure_status: 600\n", "1: invalid failure_status: \"600\"" + status},
      {"failure_status: 502.0\n", "1: invalid failure_status: \"502.0\"" + status},
      {"failure_status: \"502\"\n", "1: invalid failure_status: \"502\" in quotes" + status},
      // limits
      {"limits: 5\n",
       "1: invalid limits: \"5\" (a map of memory, cpu_seconds, open_files, file_size)"},
      {"limits:\n  stack: 1\n", "2: unknown key \"stack\" in limits"},
      {"limits:\n  memory: 1M\n  memory: 2M\n", "3: duplicate key \"memory\" in limits"},
      {"limits:\n  memory: 0\n", "2: invalid limits.memory: \"0\"" + bytes},
      {"limits:\n  memory: 0K\n", "2: invalid limits.memory: \"0K\"" + bytes},
      {"limits:\n  memory: 512k\n", "2: invalid limits.memory: \"512k\"" + bytes},
      {"limits:\n  memory: 1T\n", "2: invalid limits.memory: \"1T\"" + bytes},
      {"limits:\n  memory: 64MB\n", "2: invalid limits.memory: \"64MB\"" + bytes},
      {"limits:\n  memory: M\n", "2: invalid limits.memory: \"M\"" + bytes},
      {"limits:\n  file_size: 17179869184G\n",
       "2: invalid limits.file_size: \"17179869184G\"" + bytes},
      {"limits:\n  file_size: 18446744073709551615\n",
       "2: invalid limits.file_size: \"18446744073709551615\"" + bytes},
      {"limits:\n  cpu_seconds: 1K\n",
       "2: invalid limits.cpu_seconds: \"1K\" (whole seconds, 1 or more)"},
      {"limits:\n  open_files: 0\n", "2: invalid limits.open_files: \"0\"" + count},
  };
  const std::string file = settings() + "/hello.yaml:";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.yaml);
    write("hello.yaml", c.yaml);
    // The whole line is compared, so path, line number and wording are all fixed. A file that
    // loads after all gives "" and fails too.
    EXPECT_EQ(refusal(), file + c.error);
  }
}

TEST_F(StrategySettingsFiles, OneFileANamedStrategy) {
  struct Case {
    std::string file_name;
    std::string error;  // after "<file>:", "" when the file is left alone
  };
  // Only names that end in exactly ".yaml" are read. What remains must be a usable name, so
  // "..yaml", which leaves ".", and "...yaml", which leaves "..", are refused. A file without
  // execute permission and a folder are reported just like a missing strategy.
  const std::vector<Case> kCases = {
      {"hello.yaml.sample", ""},
      {"hello.yml", ""},
      {"hello.yaml~", ""},
      {"README", ""},
      {".yaml", "1: \"\" is not a strategy name"},
      {"..yaml", "1: \".\" is not a strategy name"},
      {"...yaml", "1: \"..\" is not a strategy name"},
      {"missing.yaml", "1: no strategy \"missing\" in " + strategies()},
      {"plain.yaml", "1: no strategy \"plain\" in " + strategies()},
      {"folder.yaml", "1: no strategy \"folder\" in " + strategies()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file_name);
    clear_settings();
    // The content is broken YAML on purpose: a file that should be left alone passes only if it is
    // never parsed, and a bad name must be reported before the content is looked at.
    write(c.file_name, "not: [yaml\n");
    EXPECT_EQ(refusal(), c.error.empty() ? "" : settings() + "/" + c.file_name + ":" + c.error);
  }

  // Removes the last row's folder.yaml, which sorts before hello.yaml and would be the one
  // reported.
  clear_settings();
  // The name fits an existing strategy, so what is refused here is the kind of entry and not its
  // name.
  fs::create_directory(settings() + "/hello.yaml");
  EXPECT_EQ(refusal(), settings() + "/hello.yaml:1: not a regular file");
}

TEST_F(StrategySettingsFiles, TheDirectory) {
  EXPECT_TRUE(app::load_strategy_settings("", strategies()).entries().empty());
  // An error about the directory itself carries no line number, unlike one about a file in it.
  EXPECT_EQ(refusal(root_ + "/none"), root_ + "/none: No such file or directory");

  // Of several bad files, the first by name is named, however the directory lists them.
  for (const char* name : {"zz.yaml", "x.yaml", "hello.yaml", "y.yaml"}) write(name, "bad: 1\n");
  EXPECT_EQ(refusal(), settings() + "/hello.yaml:1: unknown key \"bad\"");
  // The path as configured, joined with the file name.
  EXPECT_EQ(refusal(settings() + "/"), settings() + "/hello.yaml:1: unknown key \"bad\"");
}

TEST_F(StrategySettingsFiles, TheExampleLoadsAsItIs) {
  // The build has to define EXAMPLE_SETTINGS_FILE as the path of the example. It is copied under
  // the name of a strategy that exists here, since it would otherwise be refused for its name.
  fs::copy_file(EXAMPLE_SETTINGS_FILE, settings() + "/hello.yaml");
  const app::StrategySettingsTable table = load();
  ASSERT_NE(table.find("hello"), nullptr);
  // Checks only that a description is present, so the example's wording can change without
  // breaking the test.
  EXPECT_TRUE(table.find("hello")->description);
}

}  // namespace
