/*
 * Pins how Settings::read turns a map of variable names to text into typed settings, and the exact
 * wording with which it refuses bad text. In the table tests each row becomes an Env holding one
 * variable, so the other settings stay at their defaults; the row is then either read and
 * compared, or passed to refusal() and compared with the full message. The SettingsFiles fixture
 * adds a directory for the settings that name a file. One test goes through the real process
 * environment, and the last checks seconds_text, which prints a duration back as seconds.
 */
#include "app/settings.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::Settings;
using Duration = Settings::Duration;
using Env = std::map<std::string, std::string>;

// The message a bad value is refused with, or "" when it was accepted.
std::string refusal(const Env& env) {
  // Only SettingsError counts as a refusal. Another kind of exception escapes from here and fails
  // the test instead of being compared as a message.
  try {
    Settings::read(env);
  } catch (const app::SettingsError& e) {
    return e.what();
  }
  // No message expected in this file is empty, so a value that was wrongly accepted cannot match
  // one.
  return "";
}

// A variable set to empty text must give the same defaults as one that is not set at all, so both
// maps go through the same checks. A new setting needs its empty form in the second map as well as
// a check in the body.
TEST(Settings, DefaultsLeaveEveryFeatureOffOrGenerous) {
  for (const Env& env : {Env{}, Env{{"STRATEGY_TIMEOUT", ""},
                                    {"STRATEGY_KILL_GRACE", ""},
                                    {"STRATEGY_MAX_RUNNING", ""},
                                    {"STRATEGY_MAX_RUNNING_EACH", ""},
                                    {"STRATEGY_MAX_QUEUED", ""},
                                    {"SKIFF_DRAIN_TIMEOUT", ""},
                                    {"STRATEGY_TOKEN_FILE", ""},
                                    {"STRATEGY_HMAC_SECRET_FILE", ""},
                                    {"SKIFF_METRICS", ""},
                                    {"SKIFF_CONSOLE", ""},
                                    {"STRATEGY_STREAM_KEEPALIVE", ""},
                                    {"STRATEGY_SETTINGS_DIR", ""},
                                    {"STRATEGY_RUNS_DB", ""},
                                    {"STRATEGY_RUNS_KEEP", ""},
                                    {"STRATEGY_RUNS_KEEP_DAYS", ""},
                                    {"STRATEGY_RUN_OUTPUT_MAX", ""},
                                    {"STRATEGY_RUNS_HEARTBEAT", ""}}}) {
    const Settings s = Settings::read(env);
    // The checks are shared by both maps, so a failure has to say which of the two was being read.
    SCOPED_TRACE(env.empty() ? "unset" : "empty");
    // A timeout can be absent, which is what nullopt stands for; kill_grace below is a plain
    // duration and has a value in either case.
    EXPECT_EQ(s.timeout, std::nullopt);
    EXPECT_EQ(s.kill_grace, 5s);
    EXPECT_EQ(s.max_running, 256u);
    EXPECT_EQ(s.max_running_each, std::nullopt);
    EXPECT_EQ(s.max_queued, 1024u);
    EXPECT_EQ(s.drain_timeout, 30s);
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_EQ(s.hmac_secret, std::nullopt);
    EXPECT_EQ(s.metrics, std::nullopt);
    EXPECT_FALSE(s.console);
    // Optional, yet with a default: leaving the variable out gives 15 seconds, and it takes an
    // explicit 0 to get nullopt, as DurationsInSeconds checks.
    EXPECT_EQ(s.stream_keepalive, std::optional<Duration>(15s));
    EXPECT_EQ(s.strategy_settings_dir, "");
    EXPECT_EQ(s.runs_db, std::nullopt);
    EXPECT_EQ(s.runs_keep, 10000u);
    EXPECT_EQ(s.runs_keep_days, 30u);
    // 16 shifted left by 20 bits is 16 * 1048576 = 16777216.
    EXPECT_EQ(s.run_output_max, 16u << 20);
    EXPECT_EQ(s.runs_heartbeat, 5s);
  }
  EXPECT_EQ(Settings::read(Env{{"STRATEGY_SETTINGS_DIR", "/etc/s.d"}}).strategy_settings_dir,
            "/etc/s.d");
}

// Both ends of the range are covered from the inside and the outside: 0 and 19 are read, -1 and 20
// are refused. Leading zeros do not mean octal, and std::stoi also reads "007" in base 10, so both
// sides give 7.
TEST(Settings, StrategyNiceIsAWholeNumberUpTo19) {
  EXPECT_EQ(Settings::read(Env{}).strategy_nice, 0);
  for (const char* value : {"0", "5", "19", "007"})
    EXPECT_EQ(Settings::read(Env{{"STRATEGY_NICE", value}}).strategy_nice, std::stoi(value));
  // The parser has to be stricter than std::stoi, which would take "+3" and " 3" as 3 and stop at
  // the point in "1.5" to give 1.
  for (const char* value : {"20", "-1", "+3", "abc", "1.5", " 3"})
    EXPECT_EQ(refusal(Env{{"STRATEGY_NICE", value}}), std::string("Invalid STRATEGY_NICE: ") +
                                                          errors::inspect(value) +
                                                          " (a whole number from 0 to 19)")
        << value;
}

// Every duration setting reads the same form; 0 means "none" where a limit or
// an interval can be absent, and "at once" elsewhere.
TEST(Settings, DurationsInSeconds) {
  // Ties a variable's name to the field it fills. Fields that cannot be absent are wrapped in an
  // optional by their getter, so one loop can compare all of them in the same way.
  struct Variable {
    const char* name;
    std::function<std::optional<Duration>(const Settings&)> get;
    // Decides what "0" must read as: nullopt when true, a duration of zero seconds when false.
    bool zero_is_none;
  };
  const Variable kVariables[] = {
      {"STRATEGY_TIMEOUT", [](const Settings& s) { return s.timeout; }, true},
      {"STRATEGY_KILL_GRACE", [](const Settings& s) { return std::optional(s.kill_grace); }, false},
      {"SKIFF_DRAIN_TIMEOUT", [](const Settings& s) { return std::optional(s.drain_timeout); },
       false},
      {"STRATEGY_STREAM_KEEPALIVE", [](const Settings& s) { return s.stream_keepalive; }, true},
  };
  struct Case {
    const char* value;
    std::optional<Duration> expected;  // nullopt: refused
  };
  // Digits past the ninth decimal round up: "1.0000000019" is 1 s and 1.9 ns, so it becomes 1 s
  // and 2 ns. The largest value accepted, 1000000000 seconds, is 10^18 nanoseconds, which still
  // fits a signed 64-bit count; one second more is refused. A point needs digits on both sides,
  // and signs, exponents, units and surrounding white space are refused. Zero is left out because
  // its result depends on the variable.
  const Case kCases[] = {
      {"30", 30s},
      {"0.5", 500ms},
      {"1.25", 1250ms},
      {"007", 7s},
      {"2.500", 2500ms},
      {"0.000000001", 1ns},
      {"0.0000000001", 1ns},  // finer than a nanosecond rounds up, never to zero
      {"1.0000000019", 1s + 2ns},
      {"1000000000", 1'000'000'000s},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {"1,5", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"3s", std::nullopt},
      {"+3", std::nullopt},
      {".5", std::nullopt},
      {"5.", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1000000001", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"3\n", std::nullopt},
  };
  // Runs the whole table against each variable, so a setting that parsed durations in its own way
  // would show up here.
  for (const auto& v : kVariables) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(v.name) + "=" + c.value);
      const Env env{{v.name, c.value}};
      if (c.expected) {
        EXPECT_EQ(v.get(Settings::read(env)), c.expected);
      } else {
        EXPECT_EQ(refusal(env), std::string("Invalid ") + v.name + ": " + errors::inspect(c.value) +
                                    " (seconds, e.g. 30 or 0.5)");
      }
    }
    SCOPED_TRACE(std::string(v.name) + "=0");
    // Zero is read once per variable and kept, so that the longer spelling below can be held to
    // the same result.
    const auto zero = v.get(Settings::read(Env{{v.name, "0"}}));
    EXPECT_EQ(zero, v.zero_is_none ? std::nullopt : std::optional<Duration>(0s));
    // Zero is judged by value and not by spelling: "0.000" means the same as "0", while
    // "0.0000000001" in the table above is 1 ns and so never turns into "none".
    EXPECT_EQ(v.get(Settings::read(Env{{v.name, "0.000"}})), zero);
  }
}

TEST(Settings, RunLimitsAreWholeNumbers) {
  // The name is part of each row, because the variables accept different ranges: 0 is refused for
  // the two running limits but valid for the queue.
  struct Case {
    const char* name;
    const char* value;
    std::optional<std::size_t> expected;  // nullopt: refused
  };
  // "18446744073709551617" is 2^64 + 1. In unsigned 64-bit arithmetic it would wrap round to 1 and
  // look like a valid limit, so the row checks that overflow is refused. 1000000000 is the largest
  // value accepted and 1000000001 the first one above it.
  const Case kCases[] = {
      {"STRATEGY_MAX_RUNNING", "1", 1},
      {"STRATEGY_MAX_RUNNING", "0032", 32},
      {"STRATEGY_MAX_RUNNING", "1000000000", 1'000'000'000},
      {"STRATEGY_MAX_RUNNING", "0", std::nullopt},
      {"STRATEGY_MAX_RUNNING", "-1", std::nullopt},
      {"STRATEGY_MAX_RUNNING", "2.5", std::nullopt},
      {"STRATEGY_MAX_RUNNING", " 4", std::nullopt},
      {"STRATEGY_MAX_RUNNING", "four", std::nullopt},
      {"STRATEGY_MAX_RUNNING", "1000000001", std::nullopt},
      {"STRATEGY_MAX_RUNNING", "18446744073709551617", std::nullopt},
      {"STRATEGY_MAX_RUNNING_EACH", "1", 1},
      {"STRATEGY_MAX_RUNNING_EACH", "3", 3},
      {"STRATEGY_MAX_RUNNING_EACH", "0", std::nullopt},
      {"STRATEGY_MAX_RUNNING_EACH", "1e2", std::nullopt},
      {"STRATEGY_MAX_QUEUED", "0", 0},
      {"STRATEGY_MAX_QUEUED", "5", 5},
      {"STRATEGY_MAX_QUEUED", "-1", std::nullopt},
      {"STRATEGY_MAX_QUEUED", "5 ", std::nullopt},
  };
  // Looked up with at(), which throws for a missing key, so a row that is accepted under a new
  // variable name needs an entry here too.
  const std::map<std::string, std::function<std::optional<std::size_t>(const Settings&)>> get = {
      {"STRATEGY_MAX_RUNNING", [](const Settings& s) { return std::optional(s.max_running); }},
      {"STRATEGY_MAX_RUNNING_EACH", [](const Settings& s) { return s.max_running_each; }},
      {"STRATEGY_MAX_QUEUED", [](const Settings& s) { return std::optional(s.max_queued); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const Env env{{c.name, c.value}};
    if (c.expected) {
      EXPECT_EQ(get.at(c.name)(Settings::read(env)), c.expected);
    } else {
      // The message states the smallest value allowed, which differs by variable:
      // STRATEGY_MAX_QUEUED=-1 is answered with "0 or more", STRATEGY_MAX_RUNNING=-1 with "1 or
      // more".
      const char* least = std::string_view(c.name) == "STRATEGY_MAX_QUEUED" ? "0" : "1";
      EXPECT_EQ(refusal(env), std::string("Invalid ") + c.name + ": " + errors::inspect(c.value) +
                                  " (a whole number, " + least + " or more)");
    }
  }
}

TEST(Settings, RunRecords) {
  struct Case {
    const char* name;
    const char* value;
    const char* refused;  // nullptr: accepted
  };
  // The lower bounds differ: STRATEGY_RUNS_KEEP takes 0, while STRATEGY_RUNS_KEEP_DAYS starts at
  // 1. STRATEGY_RUN_OUTPUT_MAX takes digits only, so "1M" is refused although the limits in a
  // strategy's own file do take such suffixes.
  const Case kCases[] = {
      {"STRATEGY_RUNS_DB", "/var/lib/strategy-server/runs.sqlite", nullptr},
      {"STRATEGY_RUNS_DB", "runs.sqlite", nullptr},
      // Kept as text: the store checks them at start.
      {"STRATEGY_RUNS_DB", "postgres://db/runs", nullptr},
      {"STRATEGY_RUNS_DB", "postgresql://u@db/runs", nullptr},
      {"STRATEGY_RUNS_KEEP", "0", nullptr},
      {"STRATEGY_RUNS_KEEP", "500", nullptr},
      {"STRATEGY_RUNS_KEEP", "-1", "a whole number, 0 or more"},
      {"STRATEGY_RUNS_KEEP_DAYS", "7", nullptr},
      {"STRATEGY_RUNS_KEEP_DAYS", "0", "a whole number, 1 or more"},
      {"STRATEGY_RUN_OUTPUT_MAX", "1048576", nullptr},
      {"STRATEGY_RUN_OUTPUT_MAX", "1M", "a whole number, 0 or more"},
  };
  // Each getter gives its field back as text, to be compared with the very text that was set. An
  // accepted number must therefore be written the way std::to_string prints it: "007" would come
  // back as "7" and fail. "(none)" matches no row, so a database setting that got lost is reported
  // as a mismatch.
  const std::map<std::string, std::function<std::string(const Settings&)>> get = {
      {"STRATEGY_RUNS_DB", [](const Settings& s) { return s.runs_db.value_or("(none)"); }},
      {"STRATEGY_RUNS_KEEP", [](const Settings& s) { return std::to_string(s.runs_keep); }},
      {"STRATEGY_RUNS_KEEP_DAYS",
       [](const Settings& s) { return std::to_string(s.runs_keep_days); }},
      {"STRATEGY_RUN_OUTPUT_MAX",
       [](const Settings& s) { return std::to_string(s.run_output_max); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const Env env{{c.name, c.value}};
    if (c.refused) {
      EXPECT_EQ(refusal(env), std::string("Invalid ") + c.name + ": " + errors::inspect(c.value) +
                                  " (" + c.refused + ")");
      // A refused row yields no settings, so there is no field to compare.
      continue;
    }
    EXPECT_EQ(get.at(c.name)(Settings::read(env)), c.value);
  }
}

TEST(Settings, MetricsAddress) {
  struct Case {
    const char* value;
    std::optional<app::MetricsAddress> expected;  // nullopt: refused
  };
  const Case kCases[] = {
      {"127.0.0.1:9100", app::MetricsAddress{"127.0.0.1", 9100}},
      {"0.0.0.0:0", app::MetricsAddress{"0.0.0.0", 0}},
      {"localhost:65535", app::MetricsAddress{"localhost", 65535}},
      {"metrics-1.example.internal:1", app::MetricsAddress{"metrics-1.example.internal", 1}},
      {"[::1]:9100", app::MetricsAddress{"::1", 9100}},
      {"[fe80::1:2]:80", app::MetricsAddress{"fe80::1:2", 80}},
      {"127.0.0.1:09100", app::MetricsAddress{"127.0.0.1", 9100}},
      {"9100", std::nullopt},
      {":9100", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:9100 ", std::nullopt},
      {"127.0.0.1:123456", std::nullopt},
      {"300.1.1.1:80", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"::1:9100", std::nullopt},
      {"[::1]9100", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1:80", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"[zz]:80", std::nullopt},
      {"host name:80", std::nullopt},
      {"-host:80", std::nullopt},
      {"host-:80", std::nullopt},
      {"a..b:80", std::nullopt},
      {"host_1:80", std::nullopt},
      {"http://host:80", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("SKIFF_METRICS=") + c.value);
    const Env env{{"SKIFF_METRICS", c.value}};
    if (c.expected) {
      // Compares host and port together as one MetricsAddress.
      EXPECT_EQ(Settings::read(env).metrics, c.expected);
    } else {
      EXPECT_EQ(refusal(env), std::string("Invalid SKIFF_METRICS: ") + errors::inspect(c.value) +
                                  " (HOST:PORT, e.g. 127.0.0.1:9100 or [::1]:9100)");
    }
  }
}

TEST(Settings, ConsoleIsOnOrOff) {
  struct Case {
    const char* value;
    std::optional<bool> expected;  // nullopt: refused
  };
  // The match is exact: other letter case, a trailing space and common synonyms such as "yes" or
  // "1" are refused.
  const Case kCases[] = {
      {"on", true},          {"off", false},      {"ON", std::nullopt},
      {"yes", std::nullopt}, {"1", std::nullopt}, {"on ", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("SKIFF_CONSOLE=") + c.value);
    const Env env{{"SKIFF_CONSOLE", c.value}};
    // Asks whether a value is expected, not whether it is true: the "off" row holds false and must
    // still take this branch.
    if (c.expected)
      EXPECT_EQ(Settings::read(env).console, *c.expected);
    else
      EXPECT_EQ(refusal(env),
                std::string("Invalid SKIFF_CONSOLE: ") + errors::inspect(c.value) + " (on or off)");
  }
}

// Gives each test a directory for its token and secret files, and removes it with its contents
// afterwards.
class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process use the same name in turn, which works because TearDown removes the directory before
    // the next SetUp.
    dir_ = fs::temp_directory_path() / ("settings_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the full path, ready to be used as a variable's value. An existing file is replaced,
  // so the rows of a table can share one name.
  std::string write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    // The stream is a temporary that is destroyed at the end of this statement, so the content is
    // flushed and the file closed before the path is handed out.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(SettingsFiles, TokensOneALine) {
  struct Case {
    const char* content;
    std::vector<std::string> tokens;
    std::string reason;  // "" when accepted
  };
  const Case kCases[] = {
      {"alpha\n", {"alpha"}, ""},
      {"alpha", {"alpha"}, ""},
      {"  alpha  \r\n\n# a comment\n\tb64+/x.y_z~==\r\n   # indented comment\ngamma",
       {"alpha", "b64+/x.y_z~==", "gamma"},
       ""},
      {"same\nsame\n", {"same", "same"}, ""},
      {"", {}, "no token in it"},
      {"\n \r\n# nothing but comments\n", {}, "no token in it"},
      {"good\nsecret with space\n",
       {},
       "line 2 is not a bearer token: letters, digits and -._~+/ then any ="},
      {"=only\n", {}, "line 1 is not a bearer token: letters, digits and -._~+/ then any ="},
      {"ok\n\nbad\"quote\n",
       {},
       "line 3 is not a bearer token: letters, digits and -._~+/ then any ="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(errors::inspect(c.content));
    const std::string path = write("tokens", c.content);
    const Env env{{"STRATEGY_TOKEN_FILE", path}};
    if (c.reason.empty()) {
      EXPECT_EQ(Settings::read(env).tokens, c.tokens);
    } else {
      EXPECT_EQ(refusal(env),
                "Invalid STRATEGY_TOKEN_FILE: " + errors::inspect(path) + " (" + c.reason + ")");
    }
  }
}

TEST_F(SettingsFiles, HmacSecretLosesOneLineEnd) {
  struct Case {
    const char* content;
    std::string secret;  // "" when refused
  };
  // At most one "\n" or "\r\n" is taken off the end, so "s3cret\n\n" keeps its first line end.
  // Spaces, tabs and inner line ends belong to the secret, unlike in a token file. A file that
  // holds nothing but a line end is left with no secret and is refused like an empty one.
  const Case kCases[] = {
      {"s3cret", "s3cret"},
      {"s3cret\n", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"s3cret\n\n", "s3cret\n"},
      {"  spaced out \t", "  spaced out \t"},
      {"two\nlines\n", "two\nlines"},
      {"\n", ""},
      {"\r\n", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(errors::inspect(c.content));
    const std::string path = write("secret", c.content);
    const Env env{{"STRATEGY_HMAC_SECRET_FILE", path}};
    // An accepted secret is never empty, which leaves the empty string free to mark the refused
    // rows.
    if (!c.secret.empty()) {
      EXPECT_EQ(Settings::read(env).hmac_secret, c.secret);
    } else {
      EXPECT_EQ(refusal(env), "Invalid STRATEGY_HMAC_SECRET_FILE: " + errors::inspect(path) +
                                  " (no secret in it)");
    }
  }
}

TEST_F(SettingsFiles, UnreadableFilesNameThePathAndWhy) {
  const std::string missing = (dir_ / "missing").string();
  // The fixture's own directory stands in for a path that exists but is not a file. On Linux a
  // directory can be opened for reading and fails only once it is read, so this covers a different
  // failure from the missing path.
  const std::string folder = dir_.string();
  struct Case {
    const char* variable;
    std::string path;
    const char* reason;
  };
  const Case kCases[] = {
      {"STRATEGY_TOKEN_FILE", missing, "No such file or directory"},
      {"STRATEGY_TOKEN_FILE", folder, "Is a directory"},
      {"STRATEGY_HMAC_SECRET_FILE", missing, "No such file or directory"},
      {"STRATEGY_HMAC_SECRET_FILE", folder, "Is a directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.path);
    EXPECT_EQ(refusal(Env{{c.variable, c.path}}), std::string("Invalid ") + c.variable + ": " +
                                                      errors::inspect(c.path) + " (" + c.reason +
                                                      ")");
  }
}

TEST_F(SettingsFiles, SecretsNeverAppearInMessages) {
  const std::string tokens = write("tokens", "first-token\nsecond token\n");
  const std::string refused = refusal(Env{{"STRATEGY_TOKEN_FILE", tokens}});
  // Without a message the two searches below would find nothing and pass without having checked
  // anything.
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.find("first"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("second"), std::string::npos) << refused;
}

TEST(Settings, FromTheEnvironment) {
  ::setenv("STRATEGY_MAX_QUEUED", "7", 1);
  ::setenv("STRATEGY_TIMEOUT", "0.25", 1);
  // Read while both variables are set; they are removed before the checks so that later tests in
  // this process do not see them. Both values differ from the defaults, 1024 and none, so the
  // checks pass only if the environment was really used.
  const Settings s = Settings::from_environment();
  ::unsetenv("STRATEGY_MAX_QUEUED");
  ::unsetenv("STRATEGY_TIMEOUT");
  EXPECT_EQ(s.max_queued, 7u);
  EXPECT_EQ(s.timeout, std::optional<Duration>(250ms));
}

TEST(Settings, SecondsText) {
  struct Case {
    Duration duration;
    const char* text;
  };
  // The fraction loses its trailing zeros, and the point goes too when nothing follows it: 1250 ms
  // gives "1.25" and 30 s gives "30". Zeros right after the point must stay, as in "0.0005" for
  // 500 us. Each text here is also in a form that the duration settings accept.
  const Case kCases[] = {
      {30s, "30"},       {1250ms, "1.25"},     {500us, "0.0005"},
      {0s, "0"},         {1ns, "0.000000001"}, {1'000'000'000s, "1000000000"},
      {90500ms, "90.5"},
  };
  for (const auto& c : kCases) EXPECT_EQ(app::seconds_text(c.duration), c.text) << c.text;
}

}  // namespace
