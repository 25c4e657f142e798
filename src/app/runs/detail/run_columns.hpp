// What both stores share about a run's row: its columns as they select them,
// the record a row makes (for any row type with text/int64 accessors by
// column index), and the record of a run just created.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app/runs/run_record.hpp"
#include "app/runs/run_store.hpp"

namespace app::runs::detail {

inline std::int64_t ms(Timestamp time) { return time.time_since_epoch().count(); }
inline Timestamp timestamp(std::int64_t ms) { return Timestamp(std::chrono::milliseconds(ms)); }
inline std::optional<Timestamp> timestamp(std::optional<std::int64_t> ms) {
  return ms ? std::optional(timestamp(*ms)) : std::nullopt;
}

#define RUN_COLUMNS                                                                    \
  "seq, id, strategy, query, body, state, outcome, created_at, started_at, ended_at, " \
  "output_lines, output_bytes, output_truncated, max_output_bytes, detached, "         \
  "cancel_requested, instance_id, pid, pid_start_time, idempotency_key, request_hash"

// The record in a row selecting RUN_COLUMNS.
template <typename Row>
RunRecord read_run(const Row& row) {
  RunRecord run;
  run.id = row.text(1);
  run.strategy = row.text(2);
  run.query = row.text(3);
  run.body = row.text(4);
  run.state = parse_state(row.text(5)).value_or(RunState::kEnded);
  if (auto outcome = row.optional_text(6)) run.outcome = parse_outcome(*outcome);
  run.created_at = timestamp(row.int64(7));
  run.started_at = timestamp(row.optional_int64(8));
  run.ended_at = timestamp(row.optional_int64(9));
  run.output = {row.int64(10), row.int64(11), row.int64(12) != 0};
  run.max_output_bytes = row.int64(13);
  run.detached = row.int64(14) != 0;
  run.cancel_requested = row.int64(15) != 0;
  run.instance_id = row.text(16);
  run.pid = row.optional_int64(17);
  run.pid_start_time = row.optional_int64(18);
  run.idempotency_key = row.optional_text(19);
  run.request_hash = row.optional_text(20);
  return run;
}

// The record of `run` as just stored, queued.
inline RunRecord created_record(const NewRun& run, Timestamp now,
                                const std::optional<std::string>& hash) {
  RunRecord record;
  record.id = run.id;
  record.strategy = run.strategy;
  record.query = run.query;
  record.body = run.body;
  record.created_at = now;
  record.max_output_bytes = run.max_output_bytes;
  record.detached = run.detached;
  record.instance_id = run.instance_id;
  record.idempotency_key = run.idempotency_key;
  record.request_hash = hash;
  return record;
}

// Where a run's stored output has got to, in a batch of lines being stored.
struct OutputCursor {
  std::int64_t seq;
  OutputCounts counts;
  std::int64_t max_bytes;
};

// A page of at most `limit` runs from `runs`, read with one more than asked
// (LIMIT limit + 1) to know whether there is a next page.
inline ListPage page_of(std::vector<RunRecord> runs, std::size_t limit) {
  ListPage page;
  page.runs = std::move(runs);
  if (page.runs.size() > limit) {
    page.runs.pop_back();
    page.next_before = page.runs.back().id;
  }
  return page;
}

// Whether `line` is stored, as line number `cursor->counts.lines` after the
// call; counts it in `result` either way. No cursor: an unknown run.
inline bool admit(std::optional<OutputCursor>& cursor, const LineToStore& line,
                  AppendResult& result) {
  if (!cursor) {
    ++result.unknown;
    return false;
  }
  OutputCounts& counts = cursor->counts;
  const auto size = static_cast<std::int64_t>(line.text.size());
  // Storage stops at the first line over the bound, so that the stored output has no gaps.
  if (counts.truncated || counts.bytes + size > cursor->max_bytes) {
    counts.truncated = true;
    ++result.dropped;
    return false;
  }
  ++counts.lines;
  counts.bytes += size;
  ++result.stored;
  return true;
}

}  // namespace app::runs::detail
