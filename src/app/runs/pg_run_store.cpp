/*
 * Stores runs, their output and the instances' heartbeats in PostgreSQL, where several instances
 * can share them. Public calls that need the database get it from Impl::db(), which connects,
 * repairs and migrates on demand and fails fast during a pause after a failure. The single-change
 * methods and the batch in write() go through the same helpers, which leave the transaction to
 * their caller. Those helpers collect the ids of changed runs, and the caller then notifies the
 * other instances. Conditions on a run's state inside the SQL decide which of several competing
 * changes takes effect.
 */
#include "app/runs/pg_run_store.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "app/runs/detail/pg.hpp"
#include "app/runs/detail/run_columns.hpp"
#include "app/runs/migrations.hpp"
#include "app/runs/pg_listener.hpp"

namespace app::runs {
namespace {

using detail::ms;
using pg::Params;

// Held by whoever migrates; any fixed number the instances agree on.
constexpr std::int64_t kMigrationLockKey = 0x7374726174656779;  // "strategy"

// One row of a result, read by column as read_run() expects.
struct Row {
  // Borrowed, so a Row must not outlive the result it reads from.
  const pg::Result& result;
  int index;
  std::string text(int column) const { return result.text(index, column); }
  std::optional<std::string> optional_text(int column) const {
    return result.optional_text(index, column);
  }
  std::int64_t int64(int column) const { return result.int64(index, column); }
  std::optional<std::int64_t> optional_int64(int column) const {
    return result.optional_int64(index, column);
  }
};

std::vector<RunRecord> read_runs(const pg::Result& result) {
  std::vector<RunRecord> runs;
  for (int i = 0; i < result.rows(); ++i) runs.push_back(detail::read_run(Row{result, i}));
  return runs;
}

// Tells the listening instances about `ids` (at the commit, inside a
// transaction), in payloads under PostgreSQL's 8000 bytes.
void notify(pg::Connection& db, std::string_view channel, const std::vector<std::string>& ids) {
  // Checked after an id is added, so a payload can pass this bound by part of one id. With ids of
  // 36 characters, 189 of them joined make 6992 bytes, and the 190th brings the payload to 7029
  // and sends it.
  constexpr std::size_t kMaxPayload = 7000;
  std::string payload;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!payload.empty()) payload += ',';
    payload += ids[i];
    // The second condition sends what is left after the last id. With no ids the loop does not run
    // and nothing is sent.
    if (payload.size() >= kMaxPayload || i + 1 == ids.size()) {
      db.query("SELECT pg_notify($1, $2)", {std::string(channel), payload});
      payload.clear();
    }
  }
}

template <typename T>
std::string array_of(const std::vector<T>& values) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const T& value : values) texts.push_back(std::to_string(value));
  return pg::array_literal(texts);
}

// Where the passwords of `uri` are: in its user part, and the values of its
// password= parameters.
std::vector<std::pair<std::size_t, std::size_t>> password_spans(std::string_view uri) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const auto scheme = uri.find("://");
  if (scheme == std::string_view::npos) return spans;
  // The user part ends at the last '@' before the path or query.
  const std::size_t start = scheme + 3;
  // Bounds the search for '@', so that one in the path or query is not taken for the end of the
  // user part.
  const std::size_t host_end = std::min(uri.find_first_of("/?", start), uri.size());
  const auto at = uri.rfind('@', host_end);
  if (at != std::string_view::npos && at >= start) {
    const auto colon = uri.find(':', start);
    // A colon after the '@' belongs to the port, and a missing one is npos, which is larger than
    // any position; neither gives a span.
    if (colon < at) spans.emplace_back(colon + 1, at);
  }
  const auto query = uri.find('?');
  if (query == std::string_view::npos) return spans;
  for (std::size_t pair = query + 1; pair < uri.size();) {
    const std::size_t end = std::min(uri.find('&', pair), uri.size());
    if (uri.substr(pair, end - pair).starts_with("password=")) spans.emplace_back(pair + 9, end);
    pair = end + 1;
  }
  return spans;
}

// `message` without the passwords of `uri`, in case it quotes them.
std::string without_passwords(std::string message, std::string_view uri) {
  for (const auto& [begin, end] : password_spans(uri)) {
    const std::string_view password = uri.substr(begin, end - begin);
    // An empty string would be found at every position.
    if (password.empty()) continue;
    // The search goes on after the three asterisks just written. Otherwise a password that is
    // itself made of asterisks would be found again in its own replacement, without end.
    for (auto found = message.find(password); found != std::string::npos;
         found = message.find(password, found + 3))
      message.replace(found, password.size(), "***");
  }
  return message;
}

}  // namespace

bool is_postgres_uri(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

std::string redact_uri(std::string_view uri) {
  std::string shown;
  std::size_t copied = 0;
  for (const auto& [begin, end] : password_spans(uri)) {
    shown.append(uri.substr(copied, begin - copied));
    shown += "***";
    copied = end;
  }
  shown.append(uri.substr(copied));
  return shown;
}

struct PgRunStore::Impl {
  std::string uri;
  std::string shown;  // the URI without its password
  Options options;
  std::unique_ptr<pg::Connection> connection;
  // Set once for the life of the store: a connection that is repaired later does not migrate
  // again.
  bool migrated = false;
  // Before this time db() throws the last error at once instead of trying again, so callers do not
  // each wait out a connect timeout while the database is down.
  std::chrono::steady_clock::time_point next_try{};
  std::chrono::milliseconds pause{0};
  std::string last_error;

  // The connection, made, repaired and migrated as needed.
  pg::Connection& db() {
    if (connection && connection->ok() && migrated) return *connection;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_try)
      throw StoreUnavailable("database unavailable (" + shown + "): " + last_error);
    try {
      if (!connection) {
        connection = std::make_unique<pg::Connection>(uri, options.connect_timeout);
      } else if (!connection->ok()) {
        // The same object is repaired, not replaced.
        connection->reset();
      }
      if (!connection->ok()) throw StoreUnavailable(connection->error_message());
      if (!migrated) {
        migrate(*connection);
        migrated = true;
      }
    } catch (const StoreUnavailable& e) {
      last_error = without_passwords(e.what(), uri);
      // The first failure doubles zero, which the clamp raises to first_retry. With bounds of 100
      // ms and 1 s the pauses are 100, 200, 400, 800 and then 1000 ms.
      pause = std::clamp(pause * 2, options.first_retry, options.max_retry);
      // Counted from the start of the attempt, so an attempt that took longer than the pause may
      // be followed by another at once.
      next_try = now + pause;
      throw StoreUnavailable("database unavailable (" + shown + "): " + last_error);
    }
    pause = std::chrono::milliseconds(0);
    return *connection;
  }

  void migrate(pg::Connection& db) {
    pg::Transaction transaction(db);
    // Taken before the version table is created or read, and held until the transaction ends. Of
    // two instances starting together, the second waits here, then reads the version the first
    // committed and finds nothing left to apply.
    db.query("SELECT pg_advisory_xact_lock($1::bigint)", {kMigrationLockKey});
    db.exec(kVersionTableSql);
    const int current = version(db);
    const auto all = migrations();
    const int latest = all.empty() ? 0 : all.back().version;
    if (current > latest)
      throw StoreError("the run database has schema version " + std::to_string(current) +
                       ", newer than this program's " + std::to_string(latest));
    for (const Migration& migration : all) {
      // At version 0, an empty version table, all migrations run; at version 1 the first is
      // skipped. Each one applied records its own row, in the same transaction as its SQL.
      if (migration.version <= current) continue;
      db.exec(migration_sql(migration, Dialect::kPostgres));
      db.query("INSERT INTO schema_version (version, applied_at) VALUES ($1, $2)",
               {migration.version, ms(std::chrono::time_point_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now()))});
    }
    transaction.commit();
  }

  static int version(pg::Connection& db) {
    return static_cast<int>(
        db.query("SELECT coalesce(max(version), 0) FROM schema_version").int64(0, 0));
  }

  // The run with this idempotency key, as an answer to a create.
  std::optional<CreateResult> by_key(pg::Connection& db, const std::string& key,
                                     const std::optional<std::string>& hash) {
    pg::Result found =
        db.query("SELECT " RUN_COLUMNS " FROM runs WHERE idempotency_key = $1", {key});
    if (found.rows() == 0) return std::nullopt;
    RunRecord existing = detail::read_run(Row{found, 0});
    // The same key with the same request is a repeat and gets the existing run. With another
    // request it is a conflict, though the record is returned then too.
    const auto status = existing.request_hash == hash ? CreateResult::Status::kExisting
                                                      : CreateResult::Status::kKeyConflict;
    return CreateResult{status, std::move(existing)};
  }

  // The changes a store makes, inside the caller's transaction if any; runs
  // whose followers should hear of a change are added to `news`.
  CreateResult add_run(pg::Connection& db, const NewRun& run, Timestamp now);
  bool set_started(pg::Connection& db, const std::string& id, std::optional<std::int64_t> pid,
                   std::optional<std::int64_t> pid_start_time, Timestamp now);
  AppendResult add_output(pg::Connection& db, const std::vector<LineToStore>& lines,
                          const std::vector<DroppedLines>& dropped, std::vector<std::string>& news);
  bool set_ended(pg::Connection& db, const std::string& id, const Outcome& outcome, Timestamp now,
                 std::vector<std::string>& news);

  // Erases the ended runs `select` picks (with its parameters) and their
  // output; how many.
  std::int64_t erase_selected(std::string_view select, const Params& params) {
    // One statement, so runs and output go together or not at all. The second DELETE takes its
    // runs from the rows the first returned, and PostgreSQL carries it out even though the final
    // SELECT does not read from it. The select's placeholders are numbered from $1, as nothing
    // else here has parameters.
    const std::string sql = "WITH gone AS (DELETE FROM runs WHERE seq IN (" + std::string(select) +
                            ") RETURNING seq), output AS (DELETE FROM run_output WHERE run_seq IN "
                            "(SELECT seq FROM gone)) SELECT count(*) FROM gone";
    return db().query(sql, params).int64(0, 0);
  }
};

std::unique_ptr<PgRunStore> PgRunStore::make(const std::string& uri, const Options& options) {
  char* error = nullptr;
  // Checks only the syntax, without connecting, so a malformed URI is reported here and an
  // unreachable server at the first db() call.
  PQconninfoOption* parsed = pg::libpq().PQconninfoParse(uri.c_str(), &error);
  if (parsed == nullptr) {
    std::string message = error ? error : "out of memory";
    pg::libpq().PQfreemem(error);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    // libpq quotes the URI it could not parse.
    throw StoreError("cannot parse " + redact_uri(uri) + ": " + without_passwords(message, uri));
  }
  pg::libpq().PQconninfoFree(parsed);
  auto impl = std::make_unique<Impl>();
  impl->uri = uri;
  impl->shown = redact_uri(uri);
  impl->options = options;
  return std::unique_ptr<PgRunStore>(new PgRunStore(std::move(impl)));
}

std::unique_ptr<PgRunStore> PgRunStore::open(const std::string& uri, const Options& options) {
  auto store = make(uri, options);
  store->connect();
  return store;
}

PgRunStore::PgRunStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type that the unique_ptr can delete.
PgRunStore::~PgRunStore() = default;

void PgRunStore::connect() { impl_->db(); }

int PgRunStore::schema_version() { return Impl::version(impl_->db()); }

CreateResult PgRunStore::Impl::add_run(pg::Connection& db, const NewRun& run, Timestamp now) {
  std::optional<std::string> hash;
  // Only a run with a key is hashed and looked up first. Without a key, each create inserts a new
  // run.
  if (run.idempotency_key) {
    hash = request_hash(run.strategy, run.query, run.body);
    if (auto existing = by_key(db, *run.idempotency_key, hash)) return *existing;
  }
  // A key another instance has just taken: its record, as if it had been first.
  const pg::Result inserted = db.query(
      "INSERT INTO runs (id, strategy, query, body, state, created_at, max_output_bytes, "
      "detached, instance_id, idempotency_key, request_hash) "
      "VALUES ($1, $2, $3, $4, 'queued', $5, $6, $7, $8, $9, $10) "
      "ON CONFLICT (idempotency_key) DO NOTHING",
      {run.id, run.strategy, run.query, run.body, ms(now), run.max_output_bytes,
       std::int64_t{run.detached}, run.instance_id, run.idempotency_key, hash});
  // No row inserted means the key was taken, so there is a key to dereference: a NULL key
  // conflicts with nothing. A duplicate id is not covered by the ON CONFLICT clause and fails as
  // an error.
  if (inserted.affected() == 0) {
    if (auto existing = by_key(db, *run.idempotency_key, hash)) return *existing;
    // Reached if the run holding the key was erased between the INSERT and this second lookup.
    throw StoreError("a run with idempotency key " + *run.idempotency_key + " vanished");
  }
  return {CreateResult::Status::kCreated, detail::created_record(run, now, hash)};
}

bool PgRunStore::Impl::set_started(pg::Connection& db, const std::string& id,
                                   std::optional<std::int64_t> pid,
                                   std::optional<std::int64_t> pid_start_time, Timestamp now) {
  // The condition on the state lets a run start only once. The answer is false for an unknown run
  // and for one already running or ended.
  return db.query(
               "UPDATE runs SET state = 'running', started_at = $1, pid = $2, "
               "pid_start_time = $3 WHERE id = $4 AND state = 'queued'",
               {ms(now), pid, pid_start_time, id})
             .affected() == 1;
}

AppendResult PgRunStore::Impl::add_output(pg::Connection& db, const std::vector<LineToStore>& lines,
                                          const std::vector<DroppedLines>& dropped,
                                          std::vector<std::string>& news) {
  AppendResult result;
  if (lines.empty() && dropped.empty()) return result;
  using Cursor = detail::OutputCursor;
  // The runs of this batch, as far as it has got; nullopt for unknown ones.
  std::unordered_map<std::string_view, std::optional<Cursor>> runs;
  // Each run once, in order of first appearance. The map's keys are views of the run ids in
  // `lines`, which must stay unchanged while the map is in use.
  std::vector<std::string> ids;
  for (const LineToStore& line : lines)
    if (runs.try_emplace(line.run_id).second) ids.push_back(line.run_id);

  if (!ids.empty()) {
    // Locked in one order, so that two instances' batches never deadlock.
    const pg::Result found = db.query(
        "SELECT id, seq, output_lines, output_bytes, output_truncated, max_output_bytes "
        "FROM runs WHERE id = ANY($1::text[]) ORDER BY seq FOR UPDATE",
        {pg::array_literal(ids)});
    // A run the query did not return keeps its nullopt, and admit() then counts its lines as
    // unknown. The row locks last until the caller's transaction ends, so the counts read here
    // cannot change before they are written back below; without a transaction they would protect
    // nothing.
    for (int i = 0; i < found.rows(); ++i) {
      const std::string id = found.text(i, 0);
      runs.find(id)->second = Cursor{found.int64(i, 1),
                                     {found.int64(i, 2), found.int64(i, 3), found.int64(i, 4) != 0},
                                     found.int64(i, 5)};
    }
  }
  pg::CopyWriter copy;
  for (const LineToStore& line : lines) {
    std::optional<Cursor>& cursor = runs.find(line.run_id)->second;
    // Advances the cursor, so the line number added below is already the new one: after 5 stored
    // lines the next is 6. With 90 bytes stored and a bound of 100, a line of 8 bytes is stored,
    // one of 5 after it would make 103 and is dropped, and so is every later line of that run.
    if (!detail::admit(cursor, line, result)) continue;
    copy.begin_row(4);
    copy.add(cursor->seq);
    copy.add(cursor->counts.lines);
    copy.add(static_cast<std::int32_t>(line.stream));
    copy.add(std::string_view(line.text));
  }
  if (result.stored > 0)
    db.copy_in("COPY run_output (run_seq, line, stream, content) FROM STDIN (FORMAT binary)",
               copy.finish());
  std::vector<std::int64_t> seqs, counts_lines, counts_bytes, truncated;
  for (const auto& [id, cursor] : runs) {
    // Known runs are written back even if all their lines were dropped, as the truncated flag may
    // be what changed. The four arrays grow together, since unnest() pairs their elements by
    // position.
    if (!cursor) continue;
    news.emplace_back(id);
    seqs.push_back(cursor->seq);
    counts_lines.push_back(cursor->counts.lines);
    counts_bytes.push_back(cursor->counts.bytes);
    truncated.push_back(cursor->counts.truncated);
  }
  if (!seqs.empty())
    db.query(
        "UPDATE runs SET output_lines = u.lines, output_bytes = u.bytes, "
        "output_truncated = u.truncated FROM unnest($1::bigint[], $2::bigint[], $3::bigint[], "
        "$4::int[]) AS u(seq, lines, bytes, truncated) WHERE runs.seq = u.seq",
        {array_of(seqs), array_of(counts_lines), array_of(counts_bytes), array_of(truncated)});
  // Must follow the update above, which writes the cursor's own flag and could set this one back
  // to 0. Once set, the flag makes admit() refuse the run's lines in later batches, so no output
  // is stored after the gap.
  std::vector<std::string> cut;
  for (const DroppedLines& drop : dropped)
    if (drop.lines > 0) cut.push_back(drop.run_id);
  if (!cut.empty())
    db.query("UPDATE runs SET output_truncated = 1 WHERE id = ANY($1::text[])",
             {pg::array_literal(cut)});
  return result;
}

bool PgRunStore::Impl::set_ended(pg::Connection& db, const std::string& id, const Outcome& outcome,
                                 Timestamp now, std::vector<std::string>& news) {
  // The first end wins: a later one changes no row, keeps the stored outcome and adds no news. A
  // run still queued can end too, without having started.
  const bool ended = db.query(
                           "UPDATE runs SET state = 'ended', outcome = $1, ended_at = $2 "
                           "WHERE id = $3 AND state <> 'ended'",
                           {to_json(outcome).dump(), ms(now), id})
                         .affected() == 1;
  if (ended) news.push_back(id);
  return ended;
}

CreateResult PgRunStore::create(const NewRun& run, Timestamp now) {
  return impl_->add_run(impl_->db(), run, now);
}

bool PgRunStore::mark_started(const std::string& id, std::optional<std::int64_t> pid,
                              std::optional<std::int64_t> pid_start_time, Timestamp now) {
  return impl_->set_started(impl_->db(), id, pid, pid_start_time, now);
}

AppendResult PgRunStore::append_output(const std::vector<LineToStore>& lines,
                                       const std::vector<DroppedLines>& dropped) {
  // Returns before asking for the connection, so an empty batch succeeds even while the database
  // is unavailable.
  if (lines.empty() && dropped.empty()) return {};
  pg::Connection& db = impl_->db();
  pg::Transaction transaction(db);
  std::vector<std::string> news;
  AppendResult result = impl_->add_output(db, lines, dropped, news);
  // Inside the transaction, so the news goes out with the commit and an instance that reads on
  // hearing it finds the new lines.
  notify(db, kNewsChannel, news);
  transaction.commit();
  return result;
}

bool PgRunStore::finish(const std::string& id, const Outcome& outcome, Timestamp now) {
  pg::Connection& db = impl_->db();
  std::vector<std::string> news;
  const bool ended = impl_->set_ended(db, id, outcome, now, news);
  // There is no transaction here: the update has already taken effect by itself. If the run did
  // not end now, the list is empty and nothing is sent.
  notify(db, kNewsChannel, news);
  return ended;
}

RunChangesResult PgRunStore::write(const RunChanges& changes) {
  Impl& s = *impl_;
  RunChangesResult result;
  if (changes.empty()) return result;
  pg::Connection& db = s.db();
  pg::Transaction transaction(db);
  // The order matters, since one batch may hold a run's whole life: it must exist before it can
  // start, and it can start only while queued, so before its end. Results are added in the order
  // of the changes, so each answer has the index of its request.
  for (const RunChanges::Create& create : changes.creates)
    result.created.push_back(s.add_run(db, create.run, create.at));
  for (const RunChanges::Start& start : changes.starts)
    result.started.push_back(
        s.set_started(db, start.id, start.pid, start.pid_start_time, start.at));
  std::vector<std::string> news;
  result.output = s.add_output(db, changes.lines, changes.dropped, news);
  for (const RunChanges::End& end : changes.ends)
    result.ended.push_back(s.set_ended(db, end.id, end.outcome, end.at, news));
  // A run with both lines and its end here is news once.
  std::sort(news.begin(), news.end());
  // unique() drops only neighbours that are equal, hence the sort before it.
  news.erase(std::unique(news.begin(), news.end()), news.end());
  notify(db, kNewsChannel, news);
  transaction.commit();
  return result;
}

std::optional<RunRecord> PgRunStore::get(const std::string& id) {
  const pg::Result found =
      impl_->db().query("SELECT " RUN_COLUMNS " FROM runs WHERE id = $1", {id});
  if (found.rows() == 0) return std::nullopt;
  return detail::read_run(Row{found, 0});
}

ListPage PgRunStore::list(const ListQuery& query) {
  // A limit of 0 is read as 1, and a large one is cut to kMaxListLimit.
  const std::size_t limit = std::clamp<std::size_t>(query.limit, 1, kMaxListLimit);
  std::string sql = "SELECT " RUN_COLUMNS " FROM runs WHERE true";
  Params params;
  // The value is added first, so the number of parameters is also its placeholder's number. With a
  // strategy and a `before` they become $1 and $2, and the limit is $3.
  auto where = [&](std::string_view condition, pg::Param value) {
    params.push_back(std::move(value));
    sql += " AND " + std::string(condition) + " $" + std::to_string(params.size());
  };
  if (query.strategy) where("strategy =", *query.strategy);
  if (query.state) where("state =", std::string(state_name(*query.state)));
  // Strictly less, so the run named by the previous page's next_before is not shown twice. Ids
  // sort by time, so pages go from newest to oldest.
  if (query.before) where("id <", *query.before);
  // One more than asked: whether there is a next page.
  params.push_back(static_cast<std::int64_t>(limit + 1));
  sql += " ORDER BY id DESC LIMIT $" + std::to_string(params.size());
  return detail::page_of(read_runs(impl_->db().query(sql, params)), limit);
}

std::vector<StoredLine> PgRunStore::read_output(const std::string& id, std::int64_t from_line,
                                                std::size_t max_count) {
  // For an unknown run the inner SELECT gives NULL, which matches no row, so the result is empty,
  // just as for a run without output. Lines are numbered from 1, and a smaller start is raised to
  // that.
  const pg::Result found = impl_->db().query(
      "SELECT line, stream, content FROM run_output "
      "WHERE run_seq = (SELECT seq FROM runs WHERE id = $1) AND line >= $2 "
      "ORDER BY line LIMIT $3",
      {id, std::max<std::int64_t>(from_line, 1),
       static_cast<std::int64_t>(std::min<std::size_t>(max_count, INT64_MAX))});
  std::vector<StoredLine> lines;
  lines.reserve(static_cast<std::size_t>(found.rows()));
  for (int i = 0; i < found.rows(); ++i)
    lines.push_back(
        {found.int64(i, 0), static_cast<OutputStream>(found.int64(i, 1)), found.bytes(i, 2)});
  return lines;
}

CancelResult PgRunStore::request_cancel(const std::string& id) {
  pg::Connection& db = impl_->db();
  // A repeated request for a run that has not ended matches again, and is answered and notified
  // like the first.
  if (db.query("UPDATE runs SET cancel_requested = 1 WHERE id = $1 AND state <> 'ended'", {id})
          .affected() == 1) {
    notify(db, kCancelChannel, {id});
    return CancelResult::kRequested;
  }
  // The update matched nothing, so the run has either ended or does not exist; this lookup tells
  // which.
  return db.query("SELECT 1 FROM runs WHERE id = $1", {id}).rows() == 1 ? CancelResult::kEnded
                                                                        : CancelResult::kNotFound;
}

std::vector<std::string> PgRunStore::cancel_requests(const std::string& instance_id) {
  // Reading does not clear the flag, so a run is returned by each call until it ends, and a caller
  // must expect ids it has already seen. This also finds requests whose notification was not
  // heard.
  const pg::Result found = impl_->db().query(
      "SELECT id FROM runs WHERE instance_id = $1 AND state <> 'ended' "
      "AND cancel_requested = 1 ORDER BY id",
      {instance_id});
  std::vector<std::string> ids;
  for (int i = 0; i < found.rows(); ++i) ids.push_back(found.text(i, 0));
  return ids;
}

EraseResult PgRunStore::erase(const std::string& id) {
  pg::Connection& db = impl_->db();
  pg::Transaction transaction(db);
  // The lock keeps the state as checked until the commit. It also holds off add_output(), which
  // locks the same row, so no lines can be added between the two deletes.
  const pg::Result found = db.query("SELECT seq, state FROM runs WHERE id = $1 FOR UPDATE", {id});
  if (found.rows() == 0) return EraseResult::kNotFound;
  if (found.text(0, 1) != state_name(RunState::kEnded)) return EraseResult::kNotEnded;
  const std::int64_t seq = found.int64(0, 0);
  db.query("DELETE FROM run_output WHERE run_seq = $1", {seq});
  db.query("DELETE FROM runs WHERE seq = $1", {seq});
  transaction.commit();
  return EraseResult::kErased;
}

void PgRunStore::heartbeat(const std::string& instance_id, Timestamp now) {
  // The first heartbeat adds the instance and later ones move its time forward. sweep() judges by
  // this row whether the instance's runs are lost.
  impl_->db().query(
      "INSERT INTO instances (id, heartbeat_at) VALUES ($1, $2) "
      "ON CONFLICT (id) DO UPDATE SET heartbeat_at = excluded.heartbeat_at",
      {instance_id, ms(now)});
}

SweepResult PgRunStore::sweep(const SweepPolicy& policy, Timestamp now) {
  Impl& s = *impl_;
  pg::Connection& db = s.db();
  SweepResult result;

  // Lost runs: of two instances updating one row at once, the second finds it
  // ended when its turn comes and skips it, so each is reported once.
  const std::int64_t cutoff = ms(now - policy.heartbeat_timeout);
  const pg::Result lost = db.query(
      "UPDATE runs AS r SET state = 'ended', outcome = $3, ended_at = $2 "
      "WHERE state <> 'ended' AND created_at < $1 AND NOT EXISTS ("
      "SELECT 1 FROM instances AS i WHERE i.id = r.instance_id AND i.heartbeat_at >= $1) "
      "RETURNING id, instance_id, pid, pid_start_time",
      {cutoff, ms(now), to_json(Outcome::lost()).dump()});
  for (int i = 0; i < lost.rows(); ++i)
    result.lost.push_back(
        {lost.text(i, 0), lost.text(i, 1), lost.optional_int64(i, 2), lost.optional_int64(i, 3)});
  // Safe for the rule above to lose these rows: an instance without a row and one with an old
  // heartbeat are judged alike.
  db.query("DELETE FROM instances WHERE heartbeat_at < $1", {cutoff});

  // Retention by age, then by count
  auto budget = static_cast<std::int64_t>(s.options.max_erase_per_sweep);
  // Oldest ends first, so when more runs are due than the budget allows, later sweeps carry on
  // from there.
  result.erased_by_age = s.erase_selected(
      "SELECT seq FROM runs WHERE state = 'ended' AND ended_at < $1 ORDER BY ended_at LIMIT $2",
      {ms(now - policy.max_age), budget});
  // Both passes share one budget: with 100 in all and 70 erased by age, at most 30 can go by
  // count.
  budget -= result.erased_by_age;
  // The newest keep_ended runs are skipped by the OFFSET and what follows them is erased. Keeping
  // 1000 out of 1005 with a budget of 30 erases the 5 oldest. The order by seq settles runs that
  // ended in the same millisecond.
  if (budget > 0)
    result.erased_by_count = s.erase_selected(
        "SELECT seq FROM runs WHERE state = 'ended' ORDER BY ended_at DESC, seq DESC "
        "LIMIT $1 OFFSET $2",
        {budget, static_cast<std::int64_t>(policy.keep_ended)});
  return result;
}

}  // namespace app::runs
