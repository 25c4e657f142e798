/*
 * Drives Metrics objects through run and answer events and compares the rendered text with
 * expected Prometheus exposition lines. Counts build up through started, ended, not_run and
 * answered; text then prints them together with gauges and process figures that the caller passes
 * in. A name gets a label of its own only after it has been started, so the order of the calls
 * decides where a count lands. Fixed process figures keep the expected text exact, while separate
 * tests read the real figures of this process and let promtool, where installed, judge the format.
 */
#include "app/metrics.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::Metrics;
using Outcome = Metrics::Outcome;

// A start time ending in .5 is exact in binary. It shows that the text keeps the fraction and does
// not switch to exponent form for a number this large.
constexpr Metrics::ProcessStats kProcess{1234567, 9, 1700000000.5};

// Bucket lines of one strategy's histogram, cumulative counts in bucket order.
std::string buckets(const std::string& strategy, const std::vector<int>& counts) {
  static const char* const kBounds[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                        "0.5",   "1",    "2.5",   "5",    "10",  "30",
                                        "60",    "300",  "900",   "3600", "+Inf"};
  std::string out;
  // Counts are matched to bounds by position. at() throws when a caller passes fewer counts than
  // there are bounds, so a short list cannot go unnoticed.
  for (std::size_t i = 0; i < std::size(kBounds); ++i)
    out += "strategy_run_duration_seconds_bucket{strategy=\"" + strategy + "\",le=\"" + kBounds[i] +
           "\"} " + std::to_string(counts.at(i)) + "\n";
  return out;
}

TEST(Metrics, KnownEventsGiveTheExactExposition) {
  Metrics metrics;
  metrics.not_run("hello", Outcome::kRefused);  // before its first start: made-up as far as we know
  metrics.started("hello");
  metrics.ended("hello", Outcome::kExitZero, 5ms);  // on a bucket's bound: counted in it
  // A second end without a second start still counts, because ended asks just whether the name is
  // known. The number of running strategies is not derived from these calls; it is handed to text.
  metrics.ended("hello", Outcome::kExitZero, 250ms);
  metrics.started("hello");
  metrics.ended("hello", Outcome::kExitNonzero, 2s);
  metrics.not_run("hello", Outcome::kStartError);
  metrics.started("slow");
  metrics.ended("slow", Outcome::kTimeout, 4000s);
  metrics.not_run("slow", Outcome::kUnauthorized);
  // "ghost" and "made/up" are never started, so both fall under the empty label and give its
  // unauthorized count of 2. The same outcome for "slow" just above keeps its name, since that one
  // has been started.
  metrics.not_run("ghost", Outcome::kUnauthorized);
  metrics.not_run("made/up", Outcome::kUnauthorized);
  for (int code : {200, 503, 200, 404, 200}) metrics.answered(code);

  // The buckets of "hello" follow from its three runs: 5 ms falls in the first, 250 ms raises the
  // count to 2 at the 0.25 bound, and 2 s raises it to 3 at 2.5. Their sum is 0.005 + 0.25 + 2 =
  // 2.255. The 4000 s of "slow" exceed the last finite bound, 3600, so they show in +Inf alone.
  const std::string expected =
      "# HELP strategy_runs_total Strategy run requests by strategy and outcome (made-up names "
      "count under \"\").\n"
      "# TYPE strategy_runs_total counter\n"
      "strategy_runs_total{strategy=\"\",outcome=\"refused\"} 1\n"
      "strategy_runs_total{strategy=\"\",outcome=\"unauthorized\"} 2\n"
      "strategy_runs_total{strategy=\"hello\",outcome=\"exit_zero\"} 2\n"
      "strategy_runs_total{strategy=\"hello\",outcome=\"exit_nonzero\"} 1\n"
      "strategy_runs_total{strategy=\"hello\",outcome=\"start_error\"} 1\n"
      "strategy_runs_total{strategy=\"slow\",outcome=\"timeout\"} 1\n"
      "strategy_runs_total{strategy=\"slow\",outcome=\"unauthorized\"} 1\n"
      "# HELP strategy_run_duration_seconds Time from a strategy's start to its end.\n"
      "# TYPE strategy_run_duration_seconds histogram\n" +
      buckets("hello", {1, 1, 1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3}) +
      "strategy_run_duration_seconds_sum{strategy=\"hello\"} 2.255\n"
      "strategy_run_duration_seconds_count{strategy=\"hello\"} 3\n" +
      buckets("slow", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) +
      "strategy_run_duration_seconds_sum{strategy=\"slow\"} 4000\n"
      "strategy_run_duration_seconds_count{strategy=\"slow\"} 1\n"
      "# HELP strategy_runs_running Strategy runs in progress.\n"
      "# TYPE strategy_runs_running gauge\n"
      "strategy_runs_running 2\n"
      "# HELP strategy_runs_queued Run requests waiting for a free run slot.\n"
      "# TYPE strategy_runs_queued gauge\n"
      "strategy_runs_queued 1\n"
      "# HELP http_requests_total HTTP answers sent, by status code.\n"
      "# TYPE http_requests_total counter\n"
      "http_requests_total{code=\"200\"} 3\n"
      "http_requests_total{code=\"404\"} 1\n"
      "http_requests_total{code=\"503\"} 1\n"
      "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
      "# TYPE process_resident_memory_bytes gauge\n"
      "process_resident_memory_bytes 1234567\n"
      "# HELP process_open_fds Number of open file descriptors.\n"
      "# TYPE process_open_fds gauge\n"
      "process_open_fds 9\n"
      "# HELP process_start_time_seconds Start time of the process since unix epoch in "
      "seconds.\n"
      "# TYPE process_start_time_seconds gauge\n"
      "process_start_time_seconds 1700000000.5\n";
  // The first argument gives the runs in progress and then the queued ones, here 2 and 1.
  EXPECT_EQ(metrics.text({2, 1}, kProcess), expected);
}

TEST(Metrics, RunRecordsAddTheirOutcomesAndGaugesOnlyWhenOn) {
  Metrics metrics;
  metrics.started("a");
  metrics.ended("a", Metrics::Outcome::kCancelled, std::chrono::seconds(1));
  metrics.not_run("", Metrics::Outcome::kLost);
  static constexpr std::array<double, 2> kBounds = {.01, .1};
  base::Histogram writes(kBounds);
  // With bounds .01 and .1, the two values of .0078125 fall in the first bucket, .0625 makes the
  // second 3, and 2.0 makes +Inf 4. Each value is a power of two, so the sum 2.078125 comes out
  // without rounding.
  for (double seconds : {.0078125, .0078125, .0625, 2.0}) writes.observe(seconds);  // exact sums
  const std::string with =
      metrics.text({0, 0}, kProcess, Metrics::RecordGauges{3, 2, &writes, false});
  // The histogram is one multi-line string, so its lines must also be adjacent and in this order.
  // A store flag of false is rendered as 0.
  for (const char* line :
       {"strategy_runs_total{strategy=\"a\",outcome=\"cancelled\"} 1\n",
        "strategy_runs_total{strategy=\"\",outcome=\"lost\"} 1\n",
        "strategy_store_errors_total 3\n", "strategy_runs_detached 2\n", "strategy_store_up 0\n",
        "# TYPE strategy_store_write_seconds histogram\n"
        "strategy_store_write_seconds_bucket{le=\"0.01\"} 2\n"
        "strategy_store_write_seconds_bucket{le=\"0.1\"} 3\n"
        "strategy_store_write_seconds_bucket{le=\"+Inf\"} 4\n"
        "strategy_store_write_seconds_sum 2.078125\n"
        "strategy_store_write_seconds_count 4\n"})
    EXPECT_NE(with.find(line), std::string::npos) << line << "\n" << with;
  // Without the record gauges their metrics are left out altogether, descriptions included, rather
  // than shown as zero.
  const std::string without = metrics.text({0, 0}, kProcess);
  EXPECT_EQ(without.find("strategy_store_errors_total"), std::string::npos);
  EXPECT_EQ(without.find("strategy_runs_detached"), std::string::npos);
}

TEST(Metrics, NothingCountedYetStillDescribesEveryMetric) {
  const std::string text = Metrics().text({0, 0}, kProcess);
  for (const char* name :
       {"strategy_runs_total", "strategy_run_duration_seconds", "strategy_runs_running",
        "strategy_runs_queued", "http_requests_total", "process_resident_memory_bytes",
        "process_open_fds", "process_start_time_seconds"}) {
    EXPECT_NE(text.find(std::string("# HELP ") + name + " "), std::string::npos) << name;
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
  }
  // The brace tells sample lines from the HELP and TYPE lines, where a space follows the name.
  // Nothing has been counted, so no sample may appear.
  EXPECT_EQ(text.find("strategy_runs_total{"), std::string::npos);
  EXPECT_EQ(text.find("http_requests_total{"), std::string::npos);
}

TEST(Metrics, OnlyStartedNamesBecomeLabels) {
  Metrics metrics;
  for (const char* name : {"nope", "../etc/passwd", "a\"b"}) {
    metrics.not_run(name, Outcome::kUnauthorized);
    // ended also hides a name that was never started: the three runs share one histogram under the
    // empty label, hence the count of 3 below.
    metrics.ended(name, Outcome::kExitZero, 1s);
  }
  std::string text = metrics.text({0, 0}, kProcess);
  EXPECT_NE(text.find("strategy_runs_total{strategy=\"\",outcome=\"unauthorized\"} 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("strategy_run_duration_seconds_count{strategy=\"\"} 3\n"), std::string::npos);
  EXPECT_EQ(text.find("nope"), std::string::npos);
  EXPECT_EQ(text.find("passwd"), std::string::npos);

  // A start affects later events and does not move earlier ones: the refusal now appears under
  // "nope", while the three unauthorized requests stay under the empty label.
  metrics.started("nope");
  metrics.not_run("nope", Outcome::kRefused);
  text = metrics.text({0, 0}, kProcess);
  EXPECT_NE(text.find("strategy_runs_total{strategy=\"nope\",outcome=\"refused\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("strategy_runs_total{strategy=\"\",outcome=\"unauthorized\"} 3\n"),
            std::string::npos);
}

TEST(Metrics, LabelValuesAreEscaped) {
  struct Case {
    const char* name;
    const char* label;
  };
  // Backslash, quote and line feed are the characters that get escaped; tabs and UTF-8 bytes pass
  // unchanged. The fourth name has three characters, each needing an escape, so its label has six.
  const Case kCases[] = {
      {"quote\"d", "quote\\\"d"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"caf\xc3\xa9 tab\there", "caf\xc3\xa9 tab\there"},
  };
  for (const auto& c : kCases) {
    // A fresh object for each case keeps the labels of earlier names out of the searched text.
    Metrics metrics;
    metrics.started(c.name);
    metrics.ended(c.name, Outcome::kSignal, 1ms);
    const std::string text = metrics.text({0, 0}, kProcess);
    EXPECT_NE(text.find("strategy_runs_total{strategy=\"" + std::string(c.label) +
                        "\",outcome=\"signal\"} 1\n"),
              std::string::npos)
        << c.label << "\n"
        << text;
    EXPECT_NE(text.find("strategy_run_duration_seconds_sum{strategy=\"" + std::string(c.label) +
                        "\"} 0.001\n"),
              std::string::npos)
        << c.label;
  }
}

std::uint64_t count_descriptors() {
  std::uint64_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n - 1;  // the iterator's own
}

TEST(Metrics, ProcessStatsOfThisProcess) {
  const Metrics::ProcessStats before = Metrics::ProcessStats::current();
  // The test counts the descriptors on its own through /proc, so it does not merely compare
  // ProcessStats with itself.
  EXPECT_EQ(before.open_fds, count_descriptors());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const Metrics::ProcessStats after = Metrics::ProcessStats::current();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(after.open_fds, before.open_fds + 2);

  // Resident memory grows once a large block is touched.
  std::vector<char> block(64 << 20, 1);
  const Metrics::ProcessStats touched = Metrics::ProcessStats::current();
  EXPECT_GT(before.resident_memory_bytes, 0u);
  // Just half of the 64 MiB is demanded, which leaves slack for other pages that leave memory
  // between the two readings.
  EXPECT_GE(touched.resident_memory_bytes, before.resident_memory_bytes + (32u << 20));
  // Reading the block after the measurement keeps its contents in use, so the compiler cannot
  // treat the allocation as unneeded.
  EXPECT_EQ(block.back(), 1);

  // This test process started a moment ago.
  const double now = static_cast<double>(std::time(nullptr));
  // time() cuts off the fraction: a process started at 100.7 may be compared with a clock reading
  // of 100, so one second is allowed on top.
  EXPECT_LE(before.start_time_seconds, now + 1);
  EXPECT_GT(before.start_time_seconds, now - 3600);
  // The start time must be the same on each call, not drift with the moment at which it is worked
  // out.
  EXPECT_EQ(after.start_time_seconds, before.start_time_seconds);
}

// Runs a shell command line, returning its exit status and what it printed.
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  // Standard error is joined to the output, so a complaint is captured whichever stream it is
  // written to.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, "popen failed"};
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit status and is reported as -1, which the callers treat
  // as a failure.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(Metrics, PromtoolFindsNothingToComplainAbout) {
  if (run("command -v promtool").first != 0)
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  Metrics metrics;
  metrics.started("hello");
  metrics.ended("hello", Outcome::kExitZero, 12ms);
  // This name holds a quote, a backslash and a line feed. It is started first because an unknown
  // name would be folded into the empty label and its escaping would go untested.
  metrics.started("we\"ird\\name\nhere");
  metrics.ended("we\"ird\\name\nhere", Outcome::kTimeout, 31s);
  metrics.not_run("made-up", Outcome::kRefused);
  metrics.not_run("hello", Outcome::kUnauthorized);
  metrics.answered(200);
  metrics.answered(401);
  // The process id in the name keeps test runs at the same time from overwriting each other's
  // file.
  const fs::path file =
      fs::temp_directory_path() / ("metrics_test." + std::to_string(::getpid()) + ".txt");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool opens it.
  std::ofstream(file, std::ios::binary) << metrics.text({3, 4});
  const auto [status, output] = run("promtool check metrics < " + file.string());
  fs::remove(file);
  EXPECT_EQ(status, 0) << output;
  // Remarks about style count as failures too, so the output must be empty as well as the status
  // zero.
  EXPECT_EQ(output, "");
}

}  // namespace
