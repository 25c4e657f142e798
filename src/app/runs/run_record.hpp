// The durable record of one strategy run, as plain values that every run
// store reads and writes, and its JSON form for clients:
//
//   app::runs::RunRecord record = ...;
//   std::string text = app::runs::to_json(record).dump();
//
// Times are milliseconds since the Unix epoch (UTC); JSON shows them as
// RFC 3339 texts. The owning instance, the child's pid and start time and
// the idempotency fields stay on the server (they are not in the JSON).
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace app::runs {

using Timestamp = std::chrono::sys_time<std::chrono::milliseconds>;

enum class RunState { kQueued, kRunning, kEnded };

std::string_view state_name(RunState state);
// The state named `name`, or nullopt for an unknown name.
std::optional<RunState> parse_state(std::string_view name);

// How a run ended.
struct Outcome {
  enum class Kind { kStatus, kSignal, kTimeout, kCancelled, kLost, kStartError };

  Kind kind = Kind::kStatus;
  int code = 0;         // exit status or signal number
  std::string message;  // why it could not start

  static Outcome status(int code) { return {Kind::kStatus, code, {}}; }
  static Outcome signal(int number) { return {Kind::kSignal, number, {}}; }
  static Outcome timeout() { return {Kind::kTimeout, 0, {}}; }
  static Outcome cancelled() { return {Kind::kCancelled, 0, {}}; }
  static Outcome lost() { return {Kind::kLost, 0, {}}; }
  static Outcome start_error(std::string message) {
    return {Kind::kStartError, 0, std::move(message)};
  }

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// {"status":N}, {"signal":N}, {"timeout":true}, {"cancelled":true},
// {"lost":true} or {"start_error":"msg"}.
nlohmann::json to_json(const Outcome& outcome);
// The outcome of that JSON text; nullopt for anything else.
std::optional<Outcome> parse_outcome(std::string_view text);

struct OutputCounts {
  std::int64_t lines = 0;  // stored
  std::int64_t bytes = 0;  // stored, without line ends
  bool truncated = false;  // lines were dropped at the run's byte bound

  friend bool operator==(const OutputCounts&, const OutputCounts&) = default;
};

struct RunRecord {
  std::string id;  // UUIDv7 text
  std::string strategy;
  std::string query;  // JSON object text
  std::string body;   // JSON text
  RunState state = RunState::kQueued;
  std::optional<Outcome> outcome;
  Timestamp created_at{};
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> ended_at;
  OutputCounts output;
  std::int64_t max_output_bytes = 0;
  bool detached = false;
  bool cancel_requested = false;
  // For finding and killing leftovers after a crash.
  std::string instance_id;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> pid_start_time;  // as the instance measured it, e.g. /proc ticks
  std::optional<std::string> idempotency_key;
  std::optional<std::string> request_hash;

  // Seconds from start (or creation, when it never started) to the end; null until ended.
  std::optional<double> seconds() const;
};

// The client's view: exactly id, strategy, query, body, state, outcome,
// created_at, started_at, ended_at, seconds, output, detached.
nlohmann::json to_json(const RunRecord& record);

// RFC 3339 5.6 in UTC with milliseconds: "2026-12-16T20:18:50.123Z".
std::string format_time(Timestamp time);

// A hex SHA-256 over (strategy, query, body), each length-prefixed so that no
// two different triples give the same input; compared when an idempotency key
// comes back.
std::string request_hash(std::string_view strategy, std::string_view query, std::string_view body);

}  // namespace app::runs
