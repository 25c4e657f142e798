// The schema of the run stores as one ordered list of migrations, shared by
// every store: a store applies, in one transaction at open, each migration
// newer than the highest version in its schema_version table. SQL keeps to
// what SQLite and PostgreSQL both accept; a step that cannot has a variant per
// dialect. Append new versions; never edit one that has shipped.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace app::runs {

enum class Dialect { kSqlite, kPostgres };

struct MigrationStep {
  std::string_view common;  // for every dialect, unless empty
  std::string_view sqlite;
  std::string_view postgres;
};

struct Migration {
  int version;
  std::string_view summary;
  std::span<const MigrationStep> steps;
};

// Every migration, by rising version from 1.
std::span<const Migration> migrations();

// The SQL of `migration` for `dialect`: its steps joined, one or more statements.
std::string migration_sql(const Migration& migration, Dialect dialect);

// Creates the version table where there is none yet (same text in both dialects).
inline constexpr std::string_view kVersionTableSql =
    "CREATE TABLE IF NOT EXISTS schema_version ("
    "version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)";

}  // namespace app::runs
