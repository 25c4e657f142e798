#include "app/runs/migrations.hpp"

#include <array>

namespace app::runs {
namespace {

constexpr MigrationStep common(std::string_view sql) { return {sql, {}, {}}; }
constexpr MigrationStep per_dialect(std::string_view sqlite, std::string_view postgres) {
  return {{}, sqlite, postgres};
}

// Runs are keyed by `seq` inside the database (their output refers to it:
// eight bytes a line instead of a 36-character id) and by `id` outside.
// Times are milliseconds since the epoch; booleans 0 or 1.
constexpr std::array kVersion1 = {
    // Ids are compared byte by byte (their order is their time), whatever
    // the database's collation.
    per_dialect("CREATE TABLE runs (seq INTEGER PRIMARY KEY,\n  id TEXT NOT NULL UNIQUE,",
                "CREATE TABLE runs (seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,\n"
                "  id TEXT COLLATE \"C\" NOT NULL UNIQUE,"),
    common(R"(
  strategy TEXT NOT NULL,
  query TEXT NOT NULL,
  body TEXT NOT NULL,
  state TEXT NOT NULL,
  outcome TEXT,
  created_at BIGINT NOT NULL,
  started_at BIGINT,
  ended_at BIGINT,
  output_lines BIGINT NOT NULL DEFAULT 0,
  output_bytes BIGINT NOT NULL DEFAULT 0,
  output_truncated INTEGER NOT NULL DEFAULT 0,
  max_output_bytes BIGINT NOT NULL,
  detached INTEGER NOT NULL DEFAULT 0,
  cancel_requested INTEGER NOT NULL DEFAULT 0,
  instance_id TEXT NOT NULL,
  pid BIGINT,
  pid_start_time BIGINT,
  idempotency_key TEXT UNIQUE,
  request_hash TEXT);
CREATE INDEX runs_by_strategy ON runs (strategy, id);
CREATE INDEX runs_by_state ON runs (state, id);
CREATE INDEX runs_by_end ON runs (ended_at);
CREATE INDEX runs_by_instance ON runs (instance_id, state);
CREATE TABLE instances (id TEXT PRIMARY KEY, heartbeat_at BIGINT NOT NULL);
)"),
    // Output bytes are kept as they came (not necessarily UTF-8, maybe NUL).
    per_dialect("CREATE TABLE run_output (run_seq INTEGER NOT NULL, line INTEGER NOT NULL, "
                "stream INTEGER NOT NULL, content BLOB NOT NULL, "
                "PRIMARY KEY (run_seq, line)) WITHOUT ROWID",
                "CREATE TABLE run_output (run_seq BIGINT NOT NULL, line BIGINT NOT NULL, "
                "stream INTEGER NOT NULL, content BYTEA NOT NULL, "
                "PRIMARY KEY (run_seq, line))"),
};

constexpr std::array kMigrations = {
    Migration{1, "runs, their output and the instances' heartbeats", kVersion1},
};

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

std::string migration_sql(const Migration& migration, Dialect dialect) {
  std::string sql;
  for (const MigrationStep& step : migration.steps) {
    std::string_view text = !step.common.empty()          ? step.common
                            : dialect == Dialect::kSqlite ? step.sqlite
                                                          : step.postgres;
    sql += text;
  }
  return sql;
}

}  // namespace app::runs
