// Settings of single strategies: a file `<name>.yaml` per strategy in a
// directory of its own (STRATEGY_SETTINGS_DIR), each key optional and taking
// the place of the server-wide setting for that strategy's runs. The whole
// directory is read into an immutable table, at start and again on a reload;
// a file that does not validate stops the load with one line
// `<file>:<line>: <what is wrong>`, so a bad edit never half-applies. Loading
// reads files: call it off the event loop.
//
//   auto table = std::make_shared<const app::StrategySettingsTable>(
//       app::load_strategy_settings(settings_dir, strategies_dir));
//   if (const auto* s = table->find(name)) limit = s->time_limit(settings.timeout);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/settings.hpp"

namespace app {

// A settings file that does not validate, or a directory that cannot be read:
// `<file>:<line>: <what is wrong>`. A SettingsError, so that a start stops on
// it as it does on a bad environment variable.
ERRORS_DEFINE(StrategySettingsError, SettingsError, "StrategySettingsError");

struct StrategySettings {
  using Duration = Settings::Duration;

  // How a run gets the request body: as its first argument, or on its
  // standard input.
  enum class Body { kArgument, kStdin };

  // Resource limits of a run's process; none when unset.
  struct Limits {
    std::optional<std::uint64_t> memory;       // bytes of address space
    std::optional<std::uint64_t> cpu_seconds;  // processor time
    std::optional<std::uint64_t> open_files;   // descriptors open at once
    std::optional<std::uint64_t> file_size;    // bytes of any file it writes
    bool operator==(const Limits&) const = default;
  };

  std::optional<std::string> description;
  // In place of STRATEGY_TIMEOUT; 0 lifts the server's limit for this
  // strategy (see time_limit).
  std::optional<Duration> timeout;
  // In place of STRATEGY_KILL_GRACE; 0 kills at once.
  std::optional<Duration> kill_grace;
  // In place of STRATEGY_MAX_RUNNING_EACH.
  std::optional<std::size_t> max_running;
  Body body = Body::kArgument;
  // Added to the environment the child inherits, over any same name.
  std::map<std::string, std::string> env;
  // An absolute directory, which existed when the file was loaded.
  std::optional<std::string> working_dir;
  // The status (500-599) answered in place of 200 when a run ends with a
  // non-zero status or a signal.
  std::optional<unsigned> failure_status;
  Limits limits;

  // The time limit of a run: this strategy's own when set (none for 0),
  // else the server's.
  std::optional<Duration> time_limit(std::optional<Duration> server_timeout) const;

  bool operator==(const StrategySettings&) const = default;
};

// The settings of every strategy that has a file, by name. Never changed once
// built: a reload builds another, and runs keep the one they started with.
class StrategySettingsTable {
 public:
  using Entries = std::map<std::string, StrategySettings, std::less<>>;

  StrategySettingsTable() = default;
  explicit StrategySettingsTable(Entries entries) : entries_(std::move(entries)) {}

  // The settings of `name`, or nullptr when it has no file.
  const StrategySettings* find(std::string_view name) const;
  const Entries& entries() const { return entries_; }

 private:
  Entries entries_;
};

// Reads every `<name>.yaml` in `settings_dir` (other files are left alone);
// each must name an executable of `strategies_dir`. An empty `settings_dir`
// gives an empty table. Throws StrategySettingsError for the first file, in
// name order, that does not validate.
StrategySettingsTable load_strategy_settings(const std::string& settings_dir,
                                             const std::string& strategies_dir);

}  // namespace app
