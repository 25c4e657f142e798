/*
 * Compares what format_time, to_json, parse_outcome and request_hash return with fixed values,
 * with no store, thread or clock involved. Times are built by at() from milliseconds since the
 * epoch, so the expected texts can be worked out by hand. Tables of cases drive the time and
 * outcome tests, while the other two build their inputs in place.
 */
#include "app/runs/run_record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using app::runs::Outcome;
using app::runs::Timestamp;
using nlohmann::json;

Timestamp at(std::int64_t ms) { return Timestamp(std::chrono::milliseconds(ms)); }

TEST(RunRecord, FormatsTimesAsRfc3339UtcWithMilliseconds) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // The cases cover the epoch itself, milliseconds that need zeros in front (7 becomes .007) and
  // the leap day of 2000, where 999 ms must stay in its second and not round up to 12:00:00.
  const Case kCases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1'781'641'130'007, "2026-06-16T20:18:50.007Z"},
      {951'825'599'999, "2000-02-29T11:59:59.999Z"},
  };
  for (const Case& c : kCases) EXPECT_EQ(app::runs::format_time(at(c.ms)), c.text) << c.ms;
}

TEST(RunRecord, OutcomesHaveOneJsonFormEachAndReadBack) {
  struct Case {
    Outcome outcome;
    const char* json;
  };
  const std::vector<Case> kCases = {
      {Outcome::status(0), R"({"status":0})"},
      {Outcome::status(3), R"({"status":3})"},
      {Outcome::signal(9), R"({"signal":9})"},
      {Outcome::timeout(), R"({"timeout":true})"},
      {Outcome::cancelled(), R"({"cancelled":true})"},
      {Outcome::lost(), R"({"lost":true})"},
      {Outcome::start_error("no such file \"x\""), R"({"start_error":"no such file \"x\""})"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(app::runs::to_json(c.outcome).dump(), c.json);
    EXPECT_EQ(app::runs::parse_outcome(c.json), c.outcome) << c.json;
  }
  // Refused with nullopt, not an exception: empty text, JSON without an outcome, a flag that is
  // not true, a status of the wrong type, two outcomes at once and an unknown key.
  for (const char* bad : {"", "null", "{}", R"({"timeout":false})", R"({"status":"0"})",
                          R"({"status":0,"signal":1})", R"({"other":true})"})
    EXPECT_EQ(app::runs::parse_outcome(bad), std::nullopt) << bad;
}

TEST(RunRecord, JsonShowsTheClientFieldsOnly) {
  app::runs::RunRecord run;
  run.id = "019b2a6e-3f1c-7a2b-9c4d-000000000001";
  run.strategy = "hello";
  run.query = R"({"x":"ABC"})";
  run.body = R"({"n":1})";
  run.created_at = at(1'000'000);
  // These four are set but absent from the expected object; the whole object is compared, so one
  // that slipped into the JSON would fail the test.
  run.instance_id = "instance";
  run.pid = 42;
  run.idempotency_key = "key";
  run.request_hash = "hash";
  EXPECT_EQ(app::runs::to_json(run), json::parse(R"({
    "id": "019b2a6e-3f1c-7a2b-9c4d-000000000001", "strategy": "hello",
    "query": {"x": "ABC"}, "body": {"n": 1}, "state": "queued", "outcome": null,
    "created_at": "1970-01-01T00:16:40.000Z", "started_at": null, "ended_at": null,
    "seconds": null, "output": {"lines": 0, "bytes": 0, "truncated": false},
    "detached": false})"));

  // Ended: seconds from the start; a run that never started counts from its creation.
  run.state = app::runs::RunState::kEnded;
  run.started_at = at(1'000'250);
  run.ended_at = at(1'002'000);
  run.outcome = Outcome::signal(15);
  run.output = {2, 10, true};
  run.detached = true;
  json ended = app::runs::to_json(run);
  EXPECT_EQ(ended["state"], "ended");
  EXPECT_EQ(ended["outcome"], json::parse(R"({"signal":15})"));
  EXPECT_EQ(ended["started_at"], "1970-01-01T00:16:40.250Z");
  // 1'002'000 - 1'000'250 is 1750 ms.
  EXPECT_EQ(ended["seconds"], 1.75);
  EXPECT_EQ(ended["output"], json::parse(R"({"lines":2,"bytes":10,"truncated":true})"));
  EXPECT_EQ(ended["detached"], true);
  run.started_at.reset();
  EXPECT_EQ(app::runs::to_json(run)["seconds"], 2.0);
}

TEST(RunRecord, RequestHashSeparatesItsParts) {
  using app::runs::request_hash;
  EXPECT_EQ(request_hash("a", "{}", "1"), request_hash("a", "{}", "1"));
  EXPECT_EQ(request_hash("a", "{}", "1").size(), 64u);
  EXPECT_NE(request_hash("a", "{}", "1"), request_hash("a", "{}", "2"));
  // Both triples join to the text abc, so a hash of the bare concatenation would be equal here.
  EXPECT_NE(request_hash("ab", "c", ""), request_hash("a", "bc", ""));
}

}  // namespace
