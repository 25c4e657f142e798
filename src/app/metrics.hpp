// The service's counters and their Prometheus text exposition (format 0.0.4):
// strategy runs by strategy and outcome, their durations, the queue's gauges,
// HTTP answers by status code and the standard process metrics. Only names
// that have started a run become `strategy` label values; any other name
// counts under strategy="", so clients cannot grow the label set by asking
// for made-up names. Used on the one io_context thread, without locks.
//
//   metrics.started("hello");
//   metrics.ended("hello", app::Metrics::Outcome::kExitZero, elapsed);
//   std::string page = metrics.text({queue.running(), queue.queued()});
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/histogram.hpp"

namespace app {

class Metrics {
 public:
  // How a run request went: the first four end a started run, the others
  // mean nothing ran.
  enum class Outcome {
    kExitZero,
    kExitNonzero,
    kSignal,
    kTimeout,
    kStartError,
    kRefused,
    kUnauthorized,
    kCancelled,  // through its record, queued or running
    kLost        // its instance stopped while it ran
  };
  static constexpr std::size_t kOutcomes = 9;

  // Upper bounds of the duration buckets in seconds, for jobs from
  // milliseconds to an hour (+Inf follows).
  static constexpr std::array<double, 16> kBuckets = {.005, .01, .025, .05, .1, .25, .5,  1,
                                                      2.5,  5,   10,   30,  60, 300, 900, 3600};

  // The Content-Type of text().
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // The queue's state at the time of a scrape.
  struct RunGauges {
    std::size_t running = 0;
    std::size_t queued = 0;
  };

  // With run records only: failures of their store, and detached runs queued or running.
  struct RecordGauges {
    std::uint64_t store_errors = 0;
    std::size_t detached = 0;
    const base::Histogram* write_seconds = nullptr;  // the store's writes, when known
    bool store_up = true;
  };

  // This process as the operating system sees it.
  struct ProcessStats {
    std::uint64_t resident_memory_bytes = 0;
    std::uint64_t open_fds = 0;
    double start_time_seconds = 0;  // since the epoch

    // Reads /proc/self (statm, stat, fd) and /proc/stat; cheap enough for
    // every scrape. Throws errors::IOError when /proc cannot be read.
    static ProcessStats current();
  };

  using Duration = std::chrono::nanoseconds;

  // A run of `strategy` has started: from now on its name is a label value.
  void started(std::string_view strategy);
  // A started run ended (exit_zero, exit_nonzero, signal or timeout) after
  // `duration`: counted and observed in the histogram.
  void ended(std::string_view strategy, Outcome outcome, Duration duration);
  // A request for `strategy` ran nothing (start_error, refused, unauthorized).
  void not_run(std::string_view strategy, Outcome outcome);
  // An HTTP answer with this status code was sent.
  void answered(int status);

  // The exposition of every metric, HELP and TYPE lines included, in a fixed
  // order (series sorted by label value).
  std::string text(const RunGauges& gauges) const;
  std::string text(const RunGauges& gauges, const ProcessStats& process) const {
    return text(gauges, process, std::nullopt);
  }
  std::string text(const RunGauges& gauges, const ProcessStats& process,
                   const std::optional<RecordGauges>& records) const;

 private:
  struct Series {
    std::array<std::uint64_t, kOutcomes> outcomes{};
    base::Histogram seconds{kBuckets};
  };

  Series& series(std::string_view strategy);

  // Keyed by label value: the names that started, and "" for everything else.
  std::map<std::string, Series, std::less<>> strategies_;
  std::map<int, std::uint64_t> answers_;
};

}  // namespace app
