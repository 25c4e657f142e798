// The service's run-control settings, read once at start from environment
// variables: time limits, run limits, access secrets, the metrics listener.
// Every setting is off or generous when unset, so a service started without
// any of them behaves as before. A value that does not parse throws
// SettingsError with one line naming the variable, its value and what was
// expected; main prints it and exits 1 before anything is bound.
//
//   app::Settings settings = app::Settings::from_environment();
//   if (settings.timeout) arm_limit(*settings.timeout);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace app {

// A setting that does not parse: `Invalid NAME: "value" (what is expected)`.
ERRORS_DEFINE(SettingsError, errors::Error, "SettingsError");

// Where the metrics listener binds: a host name or address (an IPv6 address
// without its brackets) and a port, 0 for any free port.
struct MetricsAddress {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const MetricsAddress&) const = default;
};

struct Settings {
  using Duration = std::chrono::nanoseconds;

  // STRATEGY_TIMEOUT: a run's time limit; none when unset, empty or 0.
  std::optional<Duration> timeout;
  // STRATEGY_KILL_GRACE: from SIGTERM to SIGKILL of a run's group; 0 kills at once.
  Duration kill_grace = std::chrono::seconds(5);
  // STRATEGY_NICE: added to the server's nice value for its strategies (0 to
  // 19), so that busy strategies leave the server, and its clients, the CPU first.
  int strategy_nice = 0;
  // STRATEGY_MAX_RUNNING: runs at once in the whole server.
  std::size_t max_running = 256;
  // STRATEGY_MAX_RUNNING_EACH: runs at once of one strategy name; none when unset.
  std::optional<std::size_t> max_running_each;
  // STRATEGY_MAX_QUEUED: requests waiting for a run; 0 refuses any that cannot start.
  std::size_t max_queued = 1024;
  // SKIFF_DRAIN_TIMEOUT: how long a drain waits for runs before stopping them.
  Duration drain_timeout = std::chrono::seconds(30);
  // STRATEGY_TOKEN_FILE: the bearer tokens it holds (secret; empty when unset).
  std::vector<std::string> tokens;
  // STRATEGY_HMAC_SECRET_FILE: the webhook signing secret it holds (secret).
  std::optional<std::string> hmac_secret;
  // SKIFF_METRICS: the metrics and health listener; none when unset or empty.
  std::optional<MetricsAddress> metrics;
  // SKIFF_CONSOLE: on or off.
  bool console = false;
  // STRATEGY_STREAM_KEEPALIVE: interval of the keep-alive comment of streamed
  // runs; none when 0. Meant for tests, which need it short.
  std::optional<Duration> stream_keepalive = std::chrono::seconds(15);
  // STRATEGY_SETTINGS_DIR: the folder of the per-strategy settings files; none
  // when unset or empty.
  std::string strategy_settings_dir;
  // STRATEGY_RUNS_DB: the SQLite file of run records, or the postgresql:// (or
  // postgres://) URI of their database; none (no records) when unset.
  std::optional<std::string> runs_db;
  // STRATEGY_RUNS_KEEP: ended runs kept, the newest.
  std::size_t runs_keep = 10000;
  // STRATEGY_RUNS_KEEP_DAYS: ended runs older than that are erased.
  std::size_t runs_keep_days = 30;
  // STRATEGY_RUN_OUTPUT_MAX: output bytes stored per run.
  std::size_t run_output_max = 16 << 20;
  // STRATEGY_RUNS_HEARTBEAT: how often an instance says it is alive; its runs
  // are lost after four silent intervals. Meant for tests, which need it short.
  Duration runs_heartbeat = std::chrono::seconds(5);

  // Value of an environment variable, or nullopt when it is not set.
  using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

  // Reads every setting through `lookup`; throws SettingsError for the first
  // value that does not parse (and for a token or secret file that cannot be
  // read or holds nothing).
  static Settings read(const Lookup& lookup);
  static Settings read(const std::map<std::string, std::string>& variables);
  static Settings from_environment();
};

// Seconds as the duration settings take them: "30", "0.5", "1.25", digits with
// an optional decimal fraction, nothing else (no sign, exponent, unit or
// surrounding space), at most 1000000000; nullopt for any other text.
std::optional<Settings::Duration> parse_seconds(std::string_view text);

// A duration as the settings write it, in seconds without trailing zeros:
// 30 s -> "30", 1250 ms -> "1.25", 500 us -> "0.0005".
std::string seconds_text(Settings::Duration duration);

}  // namespace app
