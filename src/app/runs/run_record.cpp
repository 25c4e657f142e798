/*
 * Turns run states, outcomes, times and whole records into the texts and JSON that stores and
 * clients see, and reads states and outcomes back from text. The record's JSON is built from the
 * smaller conversions here, and a value that is not set shows as null. The parsers answer nullopt
 * for input they do not know instead of throwing. The functions share no mutable state, and the
 * request hash stands apart from the JSON.
 */
#include "app/runs/run_record.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace app::runs {
namespace {

// Indexed by the value of RunState, so the order must match the enumerators; parse_state() turns
// an index back into a state.
constexpr std::array<std::string_view, 3> kStateNames = {"queued", "running", "ended"};

// Embeds a stored JSON text; a text that is not JSON (never written by us) shows as a string.
nlohmann::json embed(const std::string& text) {
  // With exceptions off, a failed parse gives a discarded value, which must be replaced before it
  // goes into other JSON.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  return value.is_discarded() ? nlohmann::json(text) : value;
}

nlohmann::json time_or_null(const std::optional<Timestamp>& time) {
  return time ? nlohmann::json(format_time(*time)) : nlohmann::json();
}

}  // namespace

std::string_view state_name(RunState state) { return kStateNames[static_cast<int>(state)]; }

std::optional<RunState> parse_state(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i)
    if (kStateNames[i] == name) return static_cast<RunState>(i);
  return std::nullopt;
}

nlohmann::json to_json(const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::kStatus:
      return {{"status", outcome.code}};
    case Outcome::Kind::kSignal:
      return {{"signal", outcome.code}};
    case Outcome::Kind::kTimeout:
      return {{"timeout", true}};
    case Outcome::Kind::kCancelled:
      return {{"cancelled", true}};
    case Outcome::Kind::kLost:
      return {{"lost", true}};
    case Outcome::Kind::kStartError:
      return {{"start_error", outcome.message}};
  }
  // Reached only if kind holds a value outside the enumerators.
  return nullptr;
}

std::optional<Outcome> parse_outcome(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  // A failed parse is discarded and so no object either. Exactly one member is allowed:
  // {"status":0,"lost":true} gives nullopt.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  // The iterator's own key and value: a structured binding of the proxy that
  // items() returns would outlive it.
  const auto only = value.begin();
  const std::string& key = only.key();
  const nlohmann::json& field = only.value();
  if (key == "status" && field.is_number_integer()) return Outcome::status(field.get<int>());
  if (key == "signal" && field.is_number_integer()) return Outcome::signal(field.get<int>());
  if (key == "start_error" && field.is_string())
    return Outcome::start_error(field.get<std::string>());
  // The other kinds carry the literal true, so {"lost":false} is refused, and so is
  // {"status":"1"}, which fell through the type checks above.
  if (field != true) return std::nullopt;
  if (key == "timeout") return Outcome::timeout();
  if (key == "cancelled") return Outcome::cancelled();
  if (key == "lost") return Outcome::lost();
  return std::nullopt;
}

std::optional<double> RunRecord::seconds() const {
  if (!ended_at) return std::nullopt;
  // A run that ended without starting is measured from its creation: created at 1000 ms and ended
  // at 2500 ms gives 1.5.
  const Timestamp from = started_at.value_or(created_at);
  return static_cast<double>((*ended_at - from).count()) / 1000.0;
}

// Member by member: an initializer list builds and copies a two-element array
// for each member first, which nearly doubled the time of a record's JSON.
nlohmann::json to_json(const RunRecord& record) {
  const std::optional<double> seconds = record.seconds();
  nlohmann::json output = nlohmann::json::object();
  output["lines"] = record.output.lines;
  output["bytes"] = record.output.bytes;
  output["truncated"] = record.output.truncated;
  nlohmann::json json = nlohmann::json::object();
  json["id"] = record.id;
  json["strategy"] = record.strategy;
  json["query"] = embed(record.query);
  json["body"] = embed(record.body);
  json["state"] = state_name(record.state);
  json["outcome"] = record.outcome ? to_json(*record.outcome) : nlohmann::json();
  json["created_at"] = format_time(record.created_at);
  json["started_at"] = time_or_null(record.started_at);
  json["ended_at"] = time_or_null(record.ended_at);
  json["seconds"] = seconds ? nlohmann::json(*seconds) : nlohmann::json();
  json["output"] = std::move(output);
  json["detached"] = record.detached;
  return json;
}

std::string format_time(Timestamp time) {
  // floor, not a cast, which rounds toward zero: for a time before 1970 the milliseconds must
  // still be 0 to 999. So -1 ms becomes second -1 and 999 ms, shown as 1969-12-31T23:59:59.999Z.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto millis = (time - seconds).count();
  const std::time_t t = seconds.time_since_epoch().count();
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return text;
}

std::string request_hash(std::string_view strategy, std::string_view query, std::string_view body) {
  std::string input;
  // ("ab", "c", "") becomes "2:ab1:c0:" and ("a", "bc", "") becomes "1:a2:bc0:", though the bare
  // texts joined are equal. Changing this form makes stored hashes stop matching.
  for (std::string_view part : {strategy, query, body}) {
    input += std::to_string(part.size());
    input += ':';
    input += part;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // High four bits first, so byte 0xa5 gives "a5"; the 32 bytes of SHA-256 give 64 digits.
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace app::runs
