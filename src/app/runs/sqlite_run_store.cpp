/*
 * Keeps runs, their output lines and the heartbeats of instances in one SQLite file, through
 * statements prepared once per connection. open() sets up the connection, brings the schema up to
 * date and only then prepares; later calls bind a statement, step it and let its use() guard go at
 * the end of the scope. The Impl functions that change a run leave the transaction to their
 * caller, so the single calls and write() share them. State changes are guarded in the SQL itself,
 * and the count of changed rows tells whether one took place. Connection and statements are shared
 * by all calls, so calls must not overlap.
 */
#include "app/runs/sqlite_run_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "app/runs/detail/run_columns.hpp"
#include "app/runs/detail/sqlite.hpp"
#include "app/runs/migrations.hpp"

namespace app::runs {
namespace {

using sqlite::Statement;

using detail::ms;
using detail::read_run;

// Creates the file with mode 0600 before SQLite opens it (SQLite would use
// 0644); its -wal and -shm files take the same mode from it.
void create_private_file(const std::filesystem::path& path) {
  // There is no O_TRUNC or O_EXCL, so a database that exists already keeps its contents; the mode
  // counts only when this call makes the file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw StoreError("cannot create " + path.string() + ": " + std::strerror(errno));
  ::close(fd);
}

}  // namespace

// Owns the connection and all that hangs on it. The functions named add_ and set_ change rows
// without starting a transaction, which lets write() put many of them in one.
struct SqliteRunStore::Impl {
  // Without SQLITE_OPEN_CREATE the open fails when the file is missing, so create_private_file()
  // has to run first. NOMUTEX turns off SQLite's own locking of the connection: only one thread at
  // a time may use it.
  explicit Impl(const std::filesystem::path& path)
      : db(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX) {}

  // Declared before the statements so that it is destroyed after them: members go in reverse
  // order, and a statement must be finalized before its connection closes.
  sqlite::Database db;
  // Made once per connection, reset after each use.
  std::optional<Statement> insert_run, insert_ended_run, find_by_key, get_run, mark_started, finish,
      output_state, insert_line, update_output, mark_truncated, read_output, request_cancel,
      run_state, cancel_requests, delete_output, delete_run, heartbeat, stale_runs, mark_lost,
      delete_instances, ended_before, ended_beyond;
  // Output rows inserted by one statement: most of a row's cost is the statement's.
  static constexpr std::size_t kRowsPerInsert = 32;
  // Takes exactly kRowsPerInsert rows, 32 * 4 = 128 parameters; a smaller group goes through
  // insert_line row by row.
  std::optional<Statement> insert_lines;
  std::map<int, Statement> lists;  // by which filters they have
  std::size_t max_erase_per_sweep = 0;

  // Needs the migrated schema, since SQLite resolves tables and columns when it compiles a
  // statement. Parameters are bound by position elsewhere in the file: a change to the order of
  // columns here must be made at the matching bind() calls too.
  void prepare() {
    auto make = [this](std::optional<Statement>& statement, std::string_view sql) {
      statement.emplace(db, sql);
    };
    make(insert_run,
         "INSERT INTO runs (id, strategy, query, body, state, created_at, max_output_bytes, "
         "detached, instance_id, idempotency_key, request_hash) "
         "VALUES (?, ?, ?, ?, 'queued', ?, ?, ?, ?, ?, ?)");
    // Has no idempotency_key or request_hash column, so both stay unset: only for runs made
    // without a key.
    make(insert_ended_run,
         "INSERT INTO runs (id, strategy, query, body, state, created_at, max_output_bytes, "
         "detached, instance_id, started_at, pid, pid_start_time, outcome, ended_at) "
         "VALUES (?, ?, ?, ?, 'ended', ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    make(find_by_key, "SELECT " RUN_COLUMNS " FROM runs WHERE idempotency_key = ?");
    make(get_run, "SELECT " RUN_COLUMNS " FROM runs WHERE id = ?");
    // The state test in the WHERE clause makes a second start, or a start after the end, change no
    // row; set_started() turns that into false.
    make(mark_started,
         "UPDATE runs SET state = 'running', started_at = ?, pid = ?, pid_start_time = ? "
         "WHERE id = ? AND state = 'queued'");
    // The first end wins: a later one matches no row and leaves the stored outcome and time alone.
    make(finish,
         "UPDATE runs SET state = 'ended', outcome = ?, ended_at = ? "
         "WHERE id = ? AND state <> 'ended'");
    make(output_state,
         "SELECT seq, output_lines, output_bytes, output_truncated, max_output_bytes "
         "FROM runs WHERE id = ?");
    make(insert_line,
         "INSERT INTO run_output (run_seq, line, stream, content) VALUES (?, ?, ?, ?)");
    std::string many =
        "INSERT INTO run_output (run_seq, line, stream, content) VALUES (?, ?, ?, ?)";
    for (std::size_t i = 1; i < kRowsPerInsert; ++i) many += ", (?, ?, ?, ?)";
    make(insert_lines, many);
    make(update_output,
         "UPDATE runs SET output_lines = ?, output_bytes = ?, output_truncated = ? WHERE seq = ?");
    make(mark_truncated, "UPDATE runs SET output_truncated = 1 WHERE id = ?");
    make(read_output,
         "SELECT line, stream, content FROM run_output "
         "WHERE run_seq = (SELECT seq FROM runs WHERE id = ?) AND line >= ? "
         "ORDER BY line LIMIT ?");
    make(request_cancel, "UPDATE runs SET cancel_requested = 1 WHERE id = ? AND state <> 'ended'");
    make(run_state, "SELECT seq, state FROM runs WHERE id = ?");
    make(cancel_requests,
         "SELECT id FROM runs WHERE instance_id = ? AND state <> 'ended' "
         "AND cancel_requested = 1 ORDER BY id");
    make(delete_output, "DELETE FROM run_output WHERE run_seq = ?");
    make(delete_run, "DELETE FROM runs WHERE seq = ?");
    make(heartbeat,
         "INSERT INTO instances (id, heartbeat_at) VALUES (?, ?) "
         "ON CONFLICT (id) DO UPDATE SET heartbeat_at = excluded.heartbeat_at");
    // Runs not ended, made before the cutoff, whose instance has not been heard since.
    make(stale_runs,
         "SELECT seq, id, instance_id, pid, pid_start_time FROM runs AS r "
         "WHERE state <> 'ended' AND created_at < ?1 AND NOT EXISTS ("
         "SELECT 1 FROM instances AS i WHERE i.id = r.instance_id AND i.heartbeat_at >= ?1)");
    make(mark_lost,
         "UPDATE runs SET state = 'ended', outcome = '{\"lost\":true}', ended_at = ? "
         "WHERE seq = ? AND state <> 'ended'");
    make(delete_instances, "DELETE FROM instances WHERE heartbeat_at < ?");
    make(ended_before,
         "SELECT seq FROM runs WHERE state = 'ended' AND ended_at < ? ORDER BY ended_at LIMIT ?");
    // The OFFSET skips the newest ended runs, which are kept; what follows is older and may go. Of
    // runs that ended in the same millisecond, the higher seq counts as newer, so the choice does
    // not vary between sweeps.
    make(ended_beyond,
         "SELECT seq FROM runs WHERE state = 'ended' ORDER BY ended_at DESC, seq DESC "
         "LIMIT ? OFFSET ?");
  }

  // The list statement for this combination of filters.
  Statement& list_statement(bool strategy, bool state, bool before) {
    // One bit per filter: strategy and before without state give 1 | 0 | 4 = 5. Eight keys are
    // possible, so the map holds eight statements at most.
    const int key = strategy | state << 1 | before << 2;
    auto at = lists.find(key);
    if (at != lists.end()) return at->second;
    std::string sql = "SELECT " RUN_COLUMNS " FROM runs WHERE 1 = 1";
    // The placeholders come in the order strategy, state, before, limit, and list() has to bind
    // them in the same order.
    if (strategy) sql += " AND strategy = ?";
    if (state) sql += " AND state = ?";
    if (before) sql += " AND id < ?";
    // Both the order and the `before` filter go by id, so pages run from newest to oldest only as
    // long as ids sort by creation.
    sql += " ORDER BY id DESC LIMIT ?";
    // A std::map does not move its nodes, so the reference returned stays valid when other
    // combinations are added later.
    return lists.emplace(key, Statement(db, sql)).first->second;
  }

  // Creating the version table, the migrations and their version rows share one transaction, so
  // the recorded version never gets ahead of the schema, nor falls behind it, when a step throws.
  void migrate() {
    sqlite::Transaction transaction(db);
    db.exec(kVersionTableSql);
    int current = version();
    const auto all = migrations();
    // Takes the last entry as the newest, so migrations() must list them by ascending version.
    const int latest = all.empty() ? 0 : all.back().version;
    if (current > latest)
      throw StoreError("the run database has schema version " + std::to_string(current) +
                       ", newer than this program's " + std::to_string(latest));
    Statement record(db, "INSERT INTO schema_version (version, applied_at) VALUES (?, ?)");
    for (const Migration& migration : all) {
      // A database at version 2 with migrations 1, 2 and 3 runs only the third.
      if (migration.version <= current) continue;
      db.exec(migration_sql(migration, Dialect::kSqlite));
      record.bind(1, std::int64_t{migration.version});
      record.bind(2, ms(std::chrono::time_point_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now())));
      record.run();
      // The statement is run again for the next migration, and SQLite takes new bindings only
      // after a reset.
      record.reset();
    }
    transaction.commit();
  }

  int version() {
    // max() over an empty table still returns one row, holding NULL, which coalesce makes 0: a new
    // database starts below the first migration. The version table must exist by then.
    Statement select(db, "SELECT coalesce(max(version), 0) FROM schema_version");
    select.step();
    return static_cast<int>(select.int64(0));
  }

  // The changes a store makes, inside a transaction of the caller's.
  CreateResult add_run(const NewRun& run, Timestamp now);
  // A run made, started and ended within one batch, as one row in its final state.
  CreateResult add_ended_run(const RunChanges::Create& create, const RunChanges::Start& start,
                             const RunChanges::End& end);
  bool set_started(const std::string& id, std::optional<std::int64_t> pid,
                   std::optional<std::int64_t> pid_start_time, Timestamp now);
  AppendResult add_output(const std::vector<LineToStore>& lines,
                          const std::vector<DroppedLines>& dropped);
  bool set_ended(const std::string& id, const Outcome& outcome, Timestamp now);

  // Erases the runs of `seqs` and their output.
  void erase_runs(const std::vector<std::int64_t>& seqs) {
    for (std::int64_t seq : seqs) {
      for (Statement* statement : {&*delete_output, &*delete_run}) {
        auto use = statement->use();
        statement->bind(1, seq);
        statement->run();
      }
    }
  }

  // The seqs a one-column select returns.
  static std::vector<std::int64_t> seqs_of(Statement& select) {
    // Collected in full before the caller deletes anything, so that no select is still walking the
    // rows being removed.
    std::vector<std::int64_t> seqs;
    while (select.step()) seqs.push_back(select.int64(0));
    return seqs;
  }
};

std::unique_ptr<SqliteRunStore> SqliteRunStore::open(const std::filesystem::path& path,
                                                     const Options& options) {
  // The order of the steps matters: the file must exist before it is opened, the busy timeout must
  // be set before the first statement that may meet another connection's lock, and the tables must
  // be there before statements on them are prepared.
  create_private_file(path);
  auto impl = std::make_unique<Impl>(path);
  impl->max_erase_per_sweep = options.max_erase_per_sweep;
  impl->db.check(
      sqlite3_busy_timeout(impl->db.get(), static_cast<int>(options.busy_timeout.count())),
      "busy_timeout");
  {
    Statement wal(impl->db, "PRAGMA journal_mode = WAL");
    if (!wal.step() || wal.text(0) != "wal")
      throw StoreError("cannot put " + path.string() + " in WAL mode");
  }
  // In WAL mode this syncs at checkpoints and not at each commit: a power failure may lose the
  // latest commits but does not corrupt the database.
  impl->db.exec("PRAGMA synchronous = NORMAL");
  // 1 MiB of pages (SQLite's default is 2): writes touch the right edges of
  // the trees only, and a page read again comes from the kernel's cache.
  impl->db.exec("PRAGMA cache_size = -1024");
  impl->migrate();
  impl->prepare();
  return std::unique_ptr<SqliteRunStore>(new SqliteRunStore(std::move(impl)));
}

SqliteRunStore::SqliteRunStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr needs the complete Impl to delete it, and the type is
// complete only in this file.
SqliteRunStore::~SqliteRunStore() = default;

int SqliteRunStore::schema_version() { return impl_->version(); }

// Without an idempotency key this is a plain insert, and key and hash are stored as NULL. With
// one, the lookup comes first, and a run found there is returned unchanged, with nothing inserted.
// Lookup and insert rely on the caller's transaction to belong together.
CreateResult SqliteRunStore::Impl::add_run(const NewRun& run, Timestamp now) {
  Impl& s = *this;
  std::optional<std::string> hash;
  // The hash covers strategy, query and body only. A repeat of the key with another
  // max_output_bytes or `detached` therefore still counts as the same request, and gets the first
  // run's record.
  if (run.idempotency_key) hash = request_hash(run.strategy, run.query, run.body);
  if (run.idempotency_key) {
    Statement& find = *s.find_by_key;
    auto use = find.use();
    find.bind(1, *run.idempotency_key);
    if (find.step()) {
      // Copied out of the row while the statement stands on it; the guard lets go of the row when
      // the function returns.
      RunRecord existing = read_run(find);
      const auto status = existing.request_hash == hash ? CreateResult::Status::kExisting
                                                        : CreateResult::Status::kKeyConflict;
      return {status, std::move(existing)};
    }
  }
  {
    Statement& insert = *s.insert_run;
    auto use = insert.use();
    insert.bind(1, run.id);
    insert.bind(2, run.strategy);
    insert.bind(3, run.query);
    insert.bind(4, run.body);
    insert.bind(5, ms(now));
    insert.bind(6, run.max_output_bytes);
    insert.bind(7, std::int64_t{run.detached});
    insert.bind(8, run.instance_id);
    insert.bind(9, run.idempotency_key);
    insert.bind(10, hash);
    insert.run();
  }
  return {CreateResult::Status::kCreated, detail::created_record(run, now, hash)};
}

// Writes in one insert what add_run(), set_started() and set_ended() would write in three steps,
// each with its own time. The caller must have made sure that the run has no idempotency key and
// that start and end belong to it.
CreateResult SqliteRunStore::Impl::add_ended_run(const RunChanges::Create& create,
                                                 const RunChanges::Start& start,
                                                 const RunChanges::End& end) {
  const NewRun& run = create.run;
  Statement& insert = *insert_ended_run;
  auto use = insert.use();
  insert.bind(1, run.id);
  insert.bind(2, run.strategy);
  insert.bind(3, run.query);
  insert.bind(4, run.body);
  insert.bind(5, ms(create.at));
  insert.bind(6, run.max_output_bytes);
  insert.bind(7, std::int64_t{run.detached});
  insert.bind(8, run.instance_id);
  insert.bind(9, ms(start.at));
  insert.bind(10, start.pid);
  insert.bind(11, start.pid_start_time);
  insert.bind(12, to_json(end.outcome).dump());
  insert.bind(13, ms(end.at));
  insert.run();
  // Built from the creation alone, as add_run() does, so a caller cannot tell from the result that
  // the run was folded.
  return {CreateResult::Status::kCreated, detail::created_record(run, create.at, std::nullopt)};
}

bool SqliteRunStore::Impl::set_started(const std::string& id, std::optional<std::int64_t> pid,
                                       std::optional<std::int64_t> pid_start_time, Timestamp now) {
  Statement& update = *mark_started;
  auto use = update.use();
  update.bind(1, ms(now));
  update.bind(2, pid);
  update.bind(3, pid_start_time);
  update.bind(4, id);
  update.run();
  // No row matches when the id is unknown or the run is no longer queued; both give false.
  return db.changes() == 1;
}

// Works in three passes: admitted lines are inserted, each known run's new totals are written
// once, then runs with lines dropped earlier are marked. The totals are read at a run's first line
// and kept in memory from there, so the caller's transaction must cover the whole call.
AppendResult SqliteRunStore::Impl::add_output(const std::vector<LineToStore>& lines,
                                              const std::vector<DroppedLines>& dropped) {
  Impl& s = *this;
  using Cursor = detail::OutputCursor;
  // The runs of this batch, as far as it has got; nullopt for unknown ones.
  std::unordered_map<std::string_view, std::optional<Cursor>> runs;
  // Reads a run's totals at its first line in the batch. An unknown run keeps its nullopt in the
  // map, so that its further lines cost no second query.
  auto cursor_of = [&](const std::string& id) -> std::optional<Cursor>& {
    auto [at, added] = runs.try_emplace(id);
    if (!added) return at->second;
    Statement& select = *s.output_state;
    auto use = select.use();
    select.bind(1, id);
    if (select.step())
      at->second = Cursor{select.int64(0),
                          {select.int64(1), select.int64(2), select.int64(3) != 0},
                          select.int64(4)};
    return at->second;
  };

  // Rows to insert, a statement's worth at most. Only rows of one run go in
  // one statement: rows of several runs mixed in one took three times as long.
  struct Row {
    std::int64_t seq;
    std::int64_t line;
    OutputStream stream;
    // Points into `lines`, as the keys of the map of runs do, so no text is copied before it is
    // bound.
    std::string_view text;
  };
  std::array<Row, Impl::kRowsPerInsert> rows;
  std::size_t held = 0;
  bool one_run = true;
  // Writes the rows held and empties the buffer. Only a full buffer of one run uses the 32-row
  // statement: 70 lines of one run take two of those and six single inserts, while 32 rows of two
  // runs take 32 single ones. With nothing held it does nothing.
  auto insert_held = [&] {
    const bool full = held == rows.size() && one_run;
    for (std::size_t at = 0; at < held;) {
      Statement& insert = full ? *s.insert_lines : *s.insert_line;
      auto use = insert.use();
      int index = 0;
      // Parameters are numbered from 1 through all rows of the statement: the second row of a full
      // insert binds 5 to 8.
      for (std::size_t n = full ? held : 1; n > 0; --n, ++at) {
        insert.bind(++index, rows[at].seq);
        insert.bind(++index, rows[at].line);
        insert.bind(++index, static_cast<std::int64_t>(rows[at].stream));
        insert.bind_blob(++index, rows[at].text);
      }
      insert.run();
    }
    held = 0;
    one_run = true;
  };

  AppendResult result;
  // A run's lines mostly come in a row: its cursor is looked up once for them.
  const std::string* last_id = nullptr;
  // The pointer survives the adding of further runs, since a rehash of an unordered_map leaves its
  // elements where they are. Lines of runs A, A, B, A need three lookups in the map but only two
  // queries.
  std::optional<Cursor>* last = nullptr;
  for (const LineToStore& line : lines) {
    if (!last_id || *last_id != line.run_id) {
      last = &cursor_of(line.run_id);
      last_id = &line.run_id;
    }
    std::optional<Cursor>& cursor = *last;
    // A line refused here takes no row. For an admitted one the cursor must hold a value, as it is
    // dereferenced right below.
    if (!detail::admit(cursor, line, result)) continue;
    // Comparing with the first row is enough: once a row of another run is in the buffer, the flag
    // stays false until the buffer is written. With nothing held, the front row is a leftover and
    // is not looked at.
    one_run = one_run && (held == 0 || rows.front().seq == cursor->seq);
    // The run's line count right after admit() serves as this line's number, so the row has to be
    // filled before the next line is admitted.
    rows[held++] = {cursor->seq, cursor->counts.lines, line.stream, line.text};
    if (held == rows.size()) insert_held();
  }
  // Writes the remainder, fewer than 32 rows.
  insert_held();
  // Also reaches runs whose lines were all refused, so that a truncation noted in the cursor is
  // stored even when no row was added.
  for (const auto& [id, cursor] : runs) {
    if (!cursor) continue;
    Statement& update = *s.update_output;
    auto use = update.use();
    update.bind(1, cursor->counts.lines);
    update.bind(2, cursor->counts.bytes);
    update.bind(3, std::int64_t{cursor->counts.truncated});
    update.bind(4, cursor->seq);
    update.run();
  }
  // Must follow the update of the totals: that one sets output_truncated from the cursor, and
  // would put back the older value if the mark were made first. An id not in the store matches no
  // row.
  for (const DroppedLines& drop : dropped) {
    if (drop.lines == 0) continue;
    Statement& update = *s.mark_truncated;
    auto use = update.use();
    update.bind(1, drop.run_id);
    update.run();
  }
  return result;
}

// Works for a queued run as well as a running one, so a run that never started can be ended. False
// means that it had ended before or is unknown.
bool SqliteRunStore::Impl::set_ended(const std::string& id, const Outcome& outcome, Timestamp now) {
  Statement& update = *finish;
  auto use = update.use();
  update.bind(1, to_json(outcome).dump());
  update.bind(2, ms(now));
  update.bind(3, id);
  update.run();
  return db.changes() == 1;
}

CreateResult SqliteRunStore::create(const NewRun& run, Timestamp now) {
  sqlite::Transaction transaction(impl_->db);
  CreateResult result = impl_->add_run(run, now);
  transaction.commit();
  return result;
}

// A single statement, which SQLite commits by itself, so no transaction is opened; finish() does
// the same.
bool SqliteRunStore::mark_started(const std::string& id, std::optional<std::int64_t> pid,
                                  std::optional<std::int64_t> pid_start_time, Timestamp now) {
  return impl_->set_started(id, pid, pid_start_time, now);
}

AppendResult SqliteRunStore::append_output(const std::vector<LineToStore>& lines,
                                           const std::vector<DroppedLines>& dropped) {
  sqlite::Transaction transaction(impl_->db);
  AppendResult result = impl_->add_output(lines, dropped);
  transaction.commit();
  return result;
}

bool SqliteRunStore::finish(const std::string& id, const Outcome& outcome, Timestamp now) {
  return impl_->set_ended(id, outcome, now);
}

// Applies creates, starts, output and ends in that order within one transaction, so a failure in
// any of them keeps all from being committed. The results line up with the input by index, for
// folded runs too.
RunChangesResult SqliteRunStore::write(const RunChanges& changes) {
  Impl& s = *impl_;
  RunChangesResult result;
  if (changes.empty()) return result;
  // A short run's create, start and end mostly come in one batch: written
  // as one row in its final state, its index entries are made once instead
  // of three times (a third of what a run costs the store). Only runs with
  // no idempotency key, whose create always makes a row, and with one start
  // and one end here.
  constexpr std::size_t kNone = SIZE_MAX;
  // Maps a run created here to the indexes of its start and its end in `changes`, kNone standing
  // for one not seen. With creates A and B, and a start and an end for A only, A holds (0, 0) and
  // is folded, while B keeps (kNone, kNone) and is inserted as queued.
  std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> folded;
  for (const RunChanges::Create& create : changes.creates)
    if (!create.run.idempotency_key) folded.try_emplace(create.run.id, kNone, kNone);
  // Ids without an entry are left alone: runs created in an earlier batch, those with a key, and
  // those already taken out as duplicates.
  const auto note = [&](std::string_view id, std::size_t index, bool is_start) {
    auto at = folded.find(id);
    if (at == folded.end()) return;
    std::size_t& slot = is_start ? at->second.first : at->second.second;
    if (slot == kNone)
      slot = index;
    else
      folded.erase(at);  // twice in one batch: each as it comes
  };
  for (std::size_t i = 0; i < changes.starts.size(); ++i) note(changes.starts[i].id, i, true);
  for (std::size_t i = 0; i < changes.ends.size(); ++i) note(changes.ends[i].id, i, false);
  std::vector<bool> start_done(changes.starts.size()), end_done(changes.ends.size());

  sqlite::Transaction transaction(s.db);
  for (const RunChanges::Create& create : changes.creates) {
    const auto at = create.run.idempotency_key ? folded.end() : folded.find(create.run.id);
    if (at != folded.end() && at->second.first != kNone && at->second.second != kNone) {
      const auto [start, end] = at->second;
      result.created.push_back(s.add_ended_run(create, changes.starts[start], changes.ends[end]));
      // Remembers that this start and this end are in the row already, so that the loops below
      // report true for them.
      start_done[start] = end_done[end] = true;
    } else {
      result.created.push_back(s.add_run(create.run, create.at));
    }
  }
  for (std::size_t i = 0; i < changes.starts.size(); ++i) {
    const RunChanges::Start& start = changes.starts[i];
    // The short cut matters for the answer and not just for speed: the row of a folded run is in
    // state ended, so set_started() would match nothing and say false.
    result.started.push_back(start_done[i] ||
                             s.set_started(start.id, start.pid, start.pid_start_time, start.at));
  }
  // Comes after the creates, as lines of a run without a row would count as unknown. Folded runs
  // get their output too, since the lookup does not ask for the run's state.
  result.output = s.add_output(changes.lines, changes.dropped);
  for (std::size_t i = 0; i < changes.ends.size(); ++i) {
    const RunChanges::End& end = changes.ends[i];
    result.ended.push_back(end_done[i] || s.set_ended(end.id, end.outcome, end.at));
  }
  transaction.commit();
  return result;
}

std::optional<RunRecord> SqliteRunStore::get(const std::string& id) {
  Statement& select = *impl_->get_run;
  auto use = select.use();
  select.bind(1, id);
  if (!select.step()) return std::nullopt;
  return read_run(select);
}

ListPage SqliteRunStore::list(const ListQuery& query) {
  // A limit of 0 becomes 1 and one of 5000 becomes 1000. With 50 the query asks for 51 rows, and
  // the 51st only shows that more runs follow.
  const std::size_t limit = std::clamp<std::size_t>(query.limit, 1, kMaxListLimit);
  Statement& select = impl_->list_statement(query.strategy.has_value(), query.state.has_value(),
                                            query.before.has_value());
  auto use = select.use();
  int index = 0;
  if (query.strategy) select.bind(++index, *query.strategy);
  if (query.state) select.bind(++index, state_name(*query.state));
  if (query.before) select.bind(++index, *query.before);
  // One more than asked: whether there is a next page.
  select.bind(++index, static_cast<std::int64_t>(limit + 1));
  std::vector<RunRecord> runs;
  while (select.step()) runs.push_back(read_run(select));
  return detail::page_of(std::move(runs), limit);
}

// An unknown run gives an empty result and no error: the inner select yields NULL, which equals no
// run_seq.
std::vector<StoredLine> SqliteRunStore::read_output(const std::string& id, std::int64_t from_line,
                                                    std::size_t max_count) {
  Statement& select = *impl_->read_output;
  auto use = select.use();
  select.bind(1, id);
  select.bind(2, std::max<std::int64_t>(from_line, 1));
  // SQLite takes a negative LIMIT as no limit at all, so a count too large for int64 is capped
  // before the cast.
  select.bind(3, static_cast<std::int64_t>(std::min<std::size_t>(max_count, INT64_MAX)));
  std::vector<StoredLine> lines;
  while (select.step())
    lines.push_back({select.int64(0), static_cast<OutputStream>(select.int64(1)), select.text(2)});
  return lines;
}

// Tries the update first and asks for the reason only when no row matched. A repeated request for
// an unended run is kRequested again, because SQLite counts a matched row as changed even if its
// value stays the same.
CancelResult SqliteRunStore::request_cancel(const std::string& id) {
  {
    Statement& update = *impl_->request_cancel;
    auto use = update.use();
    update.bind(1, id);
    update.run();
    if (impl_->db.changes() == 1) return CancelResult::kRequested;
  }
  Statement& select = *impl_->run_state;
  auto use = select.use();
  select.bind(1, id);
  // The update passes over ended and unknown runs alike; a row found here means that the run had
  // ended.
  return select.step() ? CancelResult::kEnded : CancelResult::kNotFound;
}

std::vector<std::string> SqliteRunStore::cancel_requests(const std::string& instance_id) {
  Statement& select = *impl_->cancel_requests;
  auto use = select.use();
  select.bind(1, instance_id);
  std::vector<std::string> ids;
  while (select.step()) ids.push_back(select.text(0));
  return ids;
}

EraseResult SqliteRunStore::erase(const std::string& id) {
  Impl& s = *impl_;
  // Spans the state check and the deletes, so that they act on the same view of the run. The early
  // returns leave without a commit, having written nothing.
  sqlite::Transaction transaction(s.db);
  std::int64_t seq;
  {
    Statement& select = *s.run_state;
    auto use = select.use();
    select.bind(1, id);
    if (!select.step()) return EraseResult::kNotFound;
    if (select.text(1) != state_name(RunState::kEnded)) return EraseResult::kNotEnded;
    seq = select.int64(0);
  }
  s.erase_runs({seq});
  transaction.commit();
  return EraseResult::kErased;
}

void SqliteRunStore::heartbeat(const std::string& instance_id, Timestamp now) {
  Statement& upsert = *impl_->heartbeat;
  auto use = upsert.use();
  upsert.bind(1, instance_id);
  upsert.bind(2, ms(now));
  upsert.run();
}

SweepResult SqliteRunStore::sweep(const SweepPolicy& policy, Timestamp now) {
  Impl& s = *impl_;
  SweepResult result;
  // One write transaction: of two instances sweeping at once, the second sees
  // the first one's marks, so each lost run is reported once.
  sqlite::Transaction transaction(s.db);

  // Lost runs
  const std::int64_t cutoff = ms(now - policy.heartbeat_timeout);
  // Read in full before the first update, as changing `runs` while a select still walks it could
  // make rows appear twice or not at all. With a timeout of 60 s, a run counts as stale when it
  // was made more than 60 s ago and its instance has no heartbeat since; an instance without a row
  // counts as silent.
  std::vector<std::pair<std::int64_t, LostRun>> stale;
  {
    Statement& select = *s.stale_runs;
    auto use = select.use();
    select.bind(1, cutoff);
    while (select.step())
      stale.push_back(
          {select.int64(0),
           {select.text(1), select.text(2), select.optional_int64(3), select.optional_int64(4)}});
  }
  for (auto& [seq, lost] : stale) {
    Statement& update = *s.mark_lost;
    auto use = update.use();
    update.bind(1, ms(now));
    update.bind(2, seq);
    update.run();
    // Only a run that this update itself ended is reported. Its ended_at is `now`, so from here on
    // it takes part in retention like other ended runs.
    if (s.db.changes() == 1) result.lost.push_back(std::move(lost));
  }
  {
    // Uses the same cutoff as the stale runs, so an instance heard from since then keeps its row.
    // Removing silent ones hides no lost run later, because a missing row is treated as silence.
    Statement& remove = *s.delete_instances;
    auto use = remove.use();
    remove.bind(1, cutoff);
    remove.run();
  }

  // Retention by age, then by count
  auto budget = static_cast<std::int64_t>(s.max_erase_per_sweep);
  std::vector<std::int64_t> old;
  {
    Statement& select = *s.ended_before;
    auto use = select.use();
    select.bind(1, ms(now - policy.max_age));
    select.bind(2, budget);
    old = Impl::seqs_of(select);
  }
  // Erased before the count query runs, so that runs gone by age do not take up places among those
  // kept.
  s.erase_runs(old);
  result.erased_by_age = static_cast<std::int64_t>(old.size());
  // Both kinds of retention share one budget, which bounds the time a sweep holds the database: of
  // 1000, 700 erased by age leave 300 for the count. What is left over waits for a later sweep.
  budget -= result.erased_by_age;
  std::vector<std::int64_t> beyond;
  if (budget > 0) {
    Statement& select = *s.ended_beyond;
    auto use = select.use();
    select.bind(1, budget);
    // With keep_ended at 10000 and 10003 ended runs, the query skips the newest 10000 and returns
    // the three oldest, budget allowing.
    select.bind(2, static_cast<std::int64_t>(policy.keep_ended));
    beyond = Impl::seqs_of(select);
  }
  s.erase_runs(beyond);
  result.erased_by_count = static_cast<std::int64_t>(beyond.size());
  transaction.commit();
  return result;
}

}  // namespace app::runs
