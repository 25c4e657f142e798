// The behaviour every run store shares, shown on each: a SQLite file, and a
// PostgreSQL database when a cluster can be started here.
#include "app/runs/run_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/runs/migrations.hpp"
#include "app/runs/pg_run_store.hpp"
#include "app/runs/run_id.hpp"
#include "app/runs/sqlite_run_store.hpp"
#include "pg_cluster.hpp"
#include "temp_dir.hpp"

namespace {

using namespace app::runs;
using namespace std::chrono_literals;

// Runs one set of checks against the RunStore interface on two backends, chosen by the test
// parameter. A StoreHome holds where the records live and opens store objects on it, so a test can
// close and reopen a store, or hold two at once. The fixture makes the home first and then a store
// on it; its helpers create runs and turn results into plain lists to compare. Times are handed to
// the store as arguments, so ageing and silence are tested by passing later times rather than by
// waiting. Two further tests, outside the fixture, check the SQLite file's permissions and the
// shape of the migration list.
Timestamp at(std::int64_t seconds) {
  // Offsets may be negative, for a moment before the base: at(5) is 1,800,000,005 s and at(-86400)
  // is one day before at(0).
  return Timestamp(std::chrono::seconds(1'800'000'000 + seconds));
}

enum class Kind { kSqlite, kPostgres };
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter, which
// would otherwise show as a bare value.
void PrintTo(Kind kind, std::ostream* os) {
  *os << (kind == Kind::kSqlite ? "SQLite" : "PostgreSQL");
}

// Where one test's records live; each open() is another store object on them,
// as another server instance would open it.
class StoreHome {
 public:
  // Homes are deleted through a StoreHome pointer, and SqliteHome must then run its own destructor
  // to remove its directory.
  virtual ~StoreHome() = default;
  virtual std::unique_ptr<RunStore> open(std::size_t max_erase_per_sweep) = 0;
  // The version is read through the concrete store classes here, so each home casts down to its
  // own. The store passed in must therefore come from the same home's open(); the static_cast does
  // not check it.
  virtual int schema_version(RunStore& store) = 0;
};

class SqliteHome final : public StoreHome {
 public:
  std::unique_ptr<RunStore> open(std::size_t max_erase_per_sweep) override {
    return SqliteRunStore::open(path, {.max_erase_per_sweep = max_erase_per_sweep});
  }
  int schema_version(RunStore& store) override {
    return static_cast<SqliteRunStore&>(store).schema_version();
  }
  // Must stay declared before `path`, whose initializer uses it: members are initialized in the
  // order they are declared.
  tests::TempDir dir;
  std::filesystem::path path = dir / "runs.db";
};

class PgHome final : public StoreHome {
 public:
  // The database is asked for once and its URI kept, so every later open() of this home reaches
  // the same records.
  explicit PgHome(tests::PgCluster& cluster) : uri_(cluster.create_database()) {}
  std::unique_ptr<RunStore> open(std::size_t max_erase_per_sweep) override {
    return PgRunStore::open(uri_, {.max_erase_per_sweep = max_erase_per_sweep});
  }
  int schema_version(RunStore& store) override {
    return static_cast<PgRunStore&>(store).schema_version();
  }

 private:
  std::string uri_;
};

// GoogleTest builds a new fixture object for each test and parameter, so no home or store carries
// over from one test to the next.
class RunStoreTest : public ::testing::TestWithParam<Kind> {
 protected:
  // When no cluster is to be had, both home_ and store_ stay null. GoogleTest does not run the
  // test body after a skip here, but a derived SetUp does go on and has to check.
  void SetUp() override {
    if (GetParam() == Kind::kSqlite) {
      home_ = std::make_unique<SqliteHome>();
    } else {
      tests::PgCluster* cluster = tests::PgCluster::get();
      // GTEST_SKIP returns from this function only, which is what keeps the null cluster from
      // being dereferenced below.
      if (!cluster) GTEST_SKIP() << tests::PgCluster::why_not();
      home_ = std::make_unique<PgHome>(*cluster);
    }
    // The erase limit of 1000 is far above the handful of runs a test makes, so a sweep meets it
    // only where a test reopens with a smaller one.
    store_ = home_->open(1000);
  }

  // A queued run of `strategy`, made at `when` by `instance`.
  RunRecord make(RunStore& store, const std::string& strategy, std::int64_t when = 0,
                 const std::string& instance = "instance-a", std::int64_t max_bytes = 100) {
    NewRun run;
    run.id = make_run_id();
    run.strategy = strategy;
    run.query = R"({"x":"1"})";
    run.body = R"({"n":1})";
    run.instance_id = instance;
    run.max_output_bytes = max_bytes;
    CreateResult created = store.create(run, at(when));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a record.
    EXPECT_EQ(created.status, CreateResult::Status::kCreated);
    return created.record;
  }
  // Short form for the fixture's own store: the run belongs to "instance-a" and may store 100
  // bytes. Tests needing another owner or bound call the longer form.
  RunRecord make(const std::string& strategy, std::int64_t when = 0) {
    return make(*store_, strategy, when);
  }
  // A run that ran from `when` to `when` + 1 s with status 0.
  RunRecord make_ended(const std::string& strategy, std::int64_t when) {
    RunRecord run = make(strategy, when);
    EXPECT_TRUE(store_->mark_started(run.id, 10, 20, at(when)));
    EXPECT_TRUE(store_->finish(run.id, Outcome::status(0), at(when + 1)));
    // Read again, because `run` is a copy from creation time and still says queued.
    return *store_->get(run.id);
  }
  // Keeps the order of the input, so comparing the result checks the order of the runs as well as
  // which they are.
  std::vector<std::string> ids(const std::vector<RunRecord>& runs) {
    std::vector<std::string> result;
    for (const RunRecord& run : runs) result.push_back(run.id);
    return result;
  }
  // Drops line numbers and streams; tests that care about those compare whole StoredLine values
  // instead.
  std::vector<std::string> texts(const std::vector<StoredLine>& lines) {
    std::vector<std::string> result;
    for (const StoredLine& line : lines) result.push_back(line.text);
    return result;
  }

  // Declared before store_ so that it is destroyed after it: the store is closed before a SQLite
  // home deletes the directory its file is in.
  std::unique_ptr<StoreHome> home_;
  std::unique_ptr<RunStore> store_;
};

// Becomes the last part of each test's name. GoogleTest accepts only letters, digits and
// underscores there, and the names within one instantiation must differ.
std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kSqlite ? "Sqlite" : "Postgres";
}

TEST(SqliteRunStore, OpensAPrivateFileInWalMode) {
  tests::TempDir dir;
  const std::filesystem::path path = dir / "runs.db";
  auto store = SqliteRunStore::open(path);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  NewRun run;
  run.id = make_run_id();
  run.instance_id = "instance-a";
  // A write, so that there is something in the log. The store must also stay open for the next
  // check, as SQLite normally removes the log when the last connection closes.
  store->create(run, at(0));
  // In WAL mode: the log sits beside the file, as private as it.
  ASSERT_EQ(::stat((path.string() + "-wal").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_P(RunStoreTest, MigratesOnceAndReopens) {
  // Compared with the last entry of the list rather than a fixed number, so adding a migration
  // needs no change here.
  EXPECT_EQ(home_->schema_version(*store_), migrations().back().version);
  const RunRecord run = make("hello");

  // Reopened (the migrations are not run again, which would fail on the tables).
  store_.reset();
  store_ = home_->open(1000);
  EXPECT_EQ(home_->schema_version(*store_), migrations().back().version);
  // The record made before the reopening is still there, so opening an existing store does not
  // start it afresh.
  ASSERT_TRUE(store_->get(run.id));
}

TEST(Migrations, RiseFromOneAndDifferPerDialectOnlyWhereTheySay) {
  int expected = 1;
  for (const Migration& migration : migrations()) {
    // Versions must run 1, 2, 3 without a gap or a repeat: for 1, 2, 4 the third comparison is 4
    // against 3 and fails.
    EXPECT_EQ(migration.version, expected++);
    // A step is common, or has a text for each dialect.
    for (const MigrationStep& step : migration.steps)
      EXPECT_TRUE(step.common.empty() ? !step.sqlite.empty() && !step.postgres.empty()
                                      : step.sqlite.empty() && step.postgres.empty())
          << migration.version;
  }
}

TEST_P(RunStoreTest, CreateGetsBackWhatWasStoredAndHonoursIdempotencyKeys) {
  NewRun run{.id = make_run_id(),
             .strategy = "hello",
             .query = R"({"x":"ABC"})",
             .body = R"([1,2])",
             .detached = true,
             .instance_id = "instance-a",
             .max_output_bytes = 500,
             .idempotency_key = "key-1"};
  const CreateResult created = store_->create(run, at(5));
  ASSERT_EQ(created.status, CreateResult::Status::kCreated);
  const std::optional<RunRecord> got = store_->get(run.id);
  ASSERT_TRUE(got);
  // Compares the record read back with the one create() returned, as JSON. The checks that follow
  // pin single fields to the values put in, which two equally wrong records would not show.
  EXPECT_EQ(app::runs::to_json(*got), app::runs::to_json(created.record));
  EXPECT_EQ(got->state, RunState::kQueued);
  EXPECT_EQ(got->created_at, at(5));
  EXPECT_EQ(got->max_output_bytes, 500);
  EXPECT_EQ(got->instance_id, "instance-a");
  EXPECT_EQ(got->idempotency_key, "key-1");
  // The hash is taken over strategy, query and body. The idempotency key and the run id are no
  // part of it, which is what lets a repeat under a new id count as the same request.
  EXPECT_EQ(got->request_hash, request_hash("hello", run.query, run.body));
  EXPECT_FALSE(store_->get(make_run_id()));

  // The same key: the same request gets the first record, another one a conflict.
  NewRun again = run;
  // With a fresh id, only the key can lead the store to the first record.
  again.id = make_run_id();
  CreateResult repeated = store_->create(again, at(6));
  EXPECT_EQ(repeated.status, CreateResult::Status::kExisting);
  EXPECT_EQ(repeated.record.id, run.id);
  // Same key but another body, hence another request hash: a conflict, and the record handed back
  // is still the first one.
  again.body = "[1,3]";
  CreateResult conflict = store_->create(again, at(6));
  EXPECT_EQ(conflict.status, CreateResult::Status::kKeyConflict);
  EXPECT_EQ(conflict.record.id, run.id);
  // Neither the repeat nor the conflict left a record under the new id.
  EXPECT_FALSE(store_->get(again.id));
}

TEST_P(RunStoreTest, ListsNewestFirstByFiltersAndPages) {
  // a0 b1 a2 b3 a4 (oldest first); b1 and a4 running, a2 ended.
  std::vector<RunRecord> runs;
  // Odd numbers get "b" and even ones "a", each created one second after the last, so the index in
  // `runs` is also the age order.
  for (int i = 0; i < 5; ++i) runs.push_back(make(i % 2 ? "b" : "a", i));
  store_->mark_started(runs[1].id, 1, 1, at(10));
  store_->mark_started(runs[4].id, 1, 1, at(10));
  // This run goes from queued straight to ended, without having been started.
  store_->finish(runs[2].id, Outcome::status(0), at(11));
  // Turns indexes into ids in the order given, so the tables below can speak of runs by number.
  auto pick = [&](std::vector<int> which) {
    std::vector<std::string> result;
    for (int i : which) result.push_back(runs[i].id);
    return result;
  };
  struct Case {
    std::optional<std::string> strategy;
    std::optional<RunState> state;
    // An index into `runs`, turned into an id in the loop. The run it names is itself left out:
    // before 3 gives 2, 1, 0.
    std::optional<int> before;
    std::vector<int> expected;
  };
  const std::vector<Case> kCases = {
      {{}, {}, {}, {4, 3, 2, 1, 0}},
      {"a", {}, {}, {4, 2, 0}},
      {{}, RunState::kRunning, {}, {4, 1}},
      {"a", RunState::kQueued, {}, {0}},
      {"b", RunState::kEnded, {}, {}},
      {{}, {}, 3, {2, 1, 0}},
      {"b", {}, 3, {1}},
      {"c", {}, {}, {}},
  };
  for (const Case& c : kCases) {
    // A limit of 50 is more than the five runs, so each case fits on one page and must come
    // without a cursor.
    ListQuery query{c.strategy, c.state, 50, {}};
    if (c.before) query.before = runs[*c.before].id;
    ListPage page = store_->list(query);
    EXPECT_EQ(ids(page.runs), pick(c.expected))
        << "strategy=" << c.strategy.value_or("-") << " before=" << c.before.value_or(-1);
    EXPECT_FALSE(page.next_before);
  }

  // Pages of two, following the cursor, give every run once.
  std::vector<std::string> seen;
  ListQuery query;
  query.limit = 2;
  // Five runs at two a page take three rounds: 4 3, then 2 1, then 0. The limit of ten ends the
  // loop should a cursor keep coming back.
  for (int pages = 0; pages < 10; ++pages) {
    ListPage page = store_->list(query);
    EXPECT_LE(page.runs.size(), 2u);
    for (const auto& id : ids(page.runs)) seen.push_back(id);
    if (!page.next_before) break;
    query.before = page.next_before;
  }
  // Compares the whole sequence, so a run skipped or repeated where two pages meet would show.
  EXPECT_EQ(seen, pick({4, 3, 2, 1, 0}));
}

TEST_P(RunStoreTest, StartsAndFinishesOnceWithEachOutcome) {
  const std::vector<Outcome> kOutcomes = {Outcome::status(0),
                                          Outcome::status(2),
                                          Outcome::signal(9),
                                          Outcome::timeout(),
                                          Outcome::cancelled(),
                                          Outcome::lost(),
                                          Outcome::start_error("exec failed: No such file")};
  for (const Outcome& outcome : kOutcomes) {
    // Serves both as the label in failure messages and as the JSON that the ended record must
    // show.
    const std::string expected = app::runs::to_json(outcome).dump();
    RunRecord run = make("s", 0);
    EXPECT_TRUE(store_->mark_started(run.id, 1234, 5678, at(1)));
    // Called with other values than the first start; the read that follows shows pid 1234 and time
    // at(1), so a refused start changes nothing.
    EXPECT_FALSE(store_->mark_started(run.id, 1, 1, at(2))) << "started twice";
    RunRecord running = *store_->get(run.id);
    EXPECT_EQ(running.state, RunState::kRunning);
    EXPECT_EQ(running.pid, 1234);
    EXPECT_EQ(running.pid_start_time, 5678);
    EXPECT_EQ(running.started_at, at(1));

    EXPECT_TRUE(store_->finish(run.id, outcome, at(4)));
    // Offers a different outcome and a later time, so that the checks below would notice if the
    // second finish had overwritten the first.
    EXPECT_FALSE(store_->finish(run.id, Outcome::status(1), at(5))) << expected;
    EXPECT_FALSE(store_->mark_started(run.id, 1, 1, at(5))) << expected;
    RunRecord ended = *store_->get(run.id);
    EXPECT_EQ(ended.state, RunState::kEnded) << expected;
    EXPECT_EQ(ended.outcome, outcome) << expected;
    EXPECT_EQ(ended.ended_at, at(4));
    nlohmann::json shown = app::runs::to_json(ended);
    EXPECT_EQ(shown["outcome"].dump(), expected);
    // Counted from the start, not from creation: started at 1 and ended at 4 gives 3.0, where
    // creation at 0 would give 4.0.
    EXPECT_EQ(shown["seconds"], 3.0) << expected;
  }
  // An id that was never stored is reported as false, just like a run that has already ended.
  EXPECT_FALSE(store_->finish(make_run_id(), Outcome::status(0), at(0)));
  // A run that could not start ends from queued.
  RunRecord never = make("s", 0);
  EXPECT_TRUE(store_->finish(never.id, Outcome::start_error("no"), at(1)));
  EXPECT_FALSE(store_->get(never.id)->started_at);
}

TEST_P(RunStoreTest, WritesAWholeBatchOfChangesInOneGo) {
  const RunRecord earlier = make("s", 0);
  // Leaves query and body at their defaults, so runs made here with the same key are also the same
  // request.
  auto new_run = [](std::optional<std::string> key = std::nullopt) {
    return NewRun{.id = make_run_id(),
                  .strategy = "s",
                  .instance_id = "instance-a",
                  .max_output_bytes = 100,
                  .idempotency_key = std::move(key)};
  };
  // A run created, started, given output and ended in one batch; a key used
  // twice in it; a start and an end of a run that is not there.
  RunChanges changes;
  // `keyed` and `again` have different ids but share the key "k", so the second must resolve to
  // the first although both are in the same batch.
  const NewRun whole = new_run(), keyed = new_run("k"), again = new_run("k");
  changes.creates = {{whole, at(1)}, {keyed, at(1)}, {again, at(1)}};
  // The start of `whole` refers to a run created by this very batch, so starts can only succeed if
  // the creates are applied first. The same holds for its lines and, in turn, its end.
  changes.starts = {{whole.id, 7, 8, at(2)}, {earlier.id, 9, 10, at(2)}, {"gone", 1, 1, at(2)}};
  changes.lines = {{whole.id, OutputStream::kStdout, "one"},
                   {earlier.id, OutputStream::kStderr, "two"},
                   {whole.id, OutputStream::kStdout, "three"},
                   {"gone", OutputStream::kStdout, "x"}};
  // Nothing is stored for this run; the count of dropped lines alone has to mark its output
  // truncated.
  changes.dropped = {{keyed.id, 2}};
  changes.ends = {{whole.id, Outcome::status(3), at(4)}, {"gone", Outcome::status(0), at(4)}};
  // Results come back per entry, in the order of the input. The unknown id makes its own entry
  // false and does not undo the rest of the batch.
  const RunChangesResult result = store_->write(changes);

  ASSERT_EQ(result.created.size(), 3u);
  EXPECT_EQ(result.created[0].status, CreateResult::Status::kCreated);
  EXPECT_EQ(result.created[1].status, CreateResult::Status::kCreated);
  EXPECT_EQ(result.created[2].status, CreateResult::Status::kExisting);
  EXPECT_EQ(result.created[2].record.id, keyed.id);
  EXPECT_EQ(result.started, (std::vector<bool>{true, true, false}));
  // "one", "two" and "three" are stored across two runs; the line for "gone" is counted as
  // unknown.
  EXPECT_EQ(result.output.stored, 3);
  EXPECT_EQ(result.output.unknown, 1);
  EXPECT_EQ(result.ended, (std::vector<bool>{true, false}));

  const RunRecord ended = *store_->get(whole.id);
  EXPECT_EQ(ended.state, RunState::kEnded);
  EXPECT_EQ(ended.pid, 7);
  EXPECT_EQ(ended.pid_start_time, 8);
  EXPECT_EQ(ended.created_at, at(1));
  EXPECT_EQ(ended.started_at, at(2));
  EXPECT_EQ(ended.ended_at, at(4));
  EXPECT_EQ(ended.instance_id, "instance-a");
  EXPECT_EQ(ended.max_output_bytes, 100);
  EXPECT_EQ(ended.outcome, Outcome::status(3));
  // Two lines of 3 and 5 bytes, 8 in all. The line for `earlier` that stood between them does not
  // count here.
  EXPECT_EQ(ended.output, (OutputCounts{2, 8, false}));
  EXPECT_EQ(texts(store_->read_output(whole.id, 1, 10)),
            (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(store_->get(earlier.id)->state, RunState::kRunning);
  EXPECT_EQ(texts(store_->read_output(earlier.id, 1, 10)), (std::vector<std::string>{"two"}));
  EXPECT_TRUE(store_->get(keyed.id)->output.truncated);
  // The repeated key returned the record of `keyed`, and nothing was stored under this id.
  EXPECT_FALSE(store_->get(again.id));
  // A batch with nothing in it is allowed and gives an empty result.
  EXPECT_EQ(store_->write({}).created.size(), 0u);
}

TEST_P(RunStoreTest, StoresOutputInOrderPerRunAndReadsFromAnOffset) {
  RunRecord a = make("a"), b = make("b");
  // The length is given because the text starts with a NUL, where a plain C string would end. The
  // bytes are not valid UTF-8 either, so this shows that output is kept byte for byte.
  const std::string binary("\0\xff\xfe x", 5);
  AppendResult first = store_->append_output({{a.id, OutputStream::kStdout, "a1"},
                                              {b.id, OutputStream::kStderr, "b1"},
                                              {a.id, OutputStream::kStderr, "a2"},
                                              {"no-such-run", OutputStream::kStdout, "x"},
                                              {a.id, OutputStream::kStdout, ""}},
                                             {});
  // The empty line counts as stored: a1, b1, a2 and "" make four.
  EXPECT_EQ(first.stored, 4);
  EXPECT_EQ(first.unknown, 1);
  store_->append_output(
      {{a.id, OutputStream::kStdout, binary}, {b.id, OutputStream::kStdout, "b2"}}, {});

  EXPECT_EQ(store_->read_output(a.id, 1, 100),
            (std::vector<StoredLine>{{1, OutputStream::kStdout, "a1"},
                                     {2, OutputStream::kStderr, "a2"},
                                     {3, OutputStream::kStdout, ""},
                                     {4, OutputStream::kStdout, binary}}));
  struct Case {
    std::int64_t from;
    std::size_t max;
    std::vector<std::string> expected;
  };
  const std::vector<Case> kCases = {
      {2, 2, {"a2", ""}}, {4, 10, {binary}}, {5, 10, {}}, {0, 1, {"a1"}}, {1, 0, {}}};
  for (const Case& c : kCases)
    EXPECT_EQ(texts(store_->read_output(a.id, c.from, c.max)), c.expected)
        << "from=" << c.from << " max=" << c.max;
  EXPECT_EQ(texts(store_->read_output(b.id, 1, 10)), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_TRUE(store_->read_output(make_run_id(), 1, 10).empty());
  // Bytes are those of the texts alone, with no newline added: 2 + 2 + 0 + 5 = 9 over four lines.
  EXPECT_EQ(store_->get(a.id)->output, (OutputCounts{4, 2 + 2 + 0 + 5, false}));
}

TEST_P(RunStoreTest, StoresLongBatchesWholeAndInOrder) {
  // Long runs of one run's lines, another run's line in their midst, and a
  // run crossing its bound partway: every stored line where it belongs.
  RunRecord a = make(*store_, "a", 0, "instance-a", 1 << 20), b = make("b");
  // Room for exactly twenty texts of three bytes, "c10" to "c29".
  RunRecord c = make(*store_, "c", 0, "instance-a", 20 * 3);
  auto text = [](char prefix, int n) {
    std::string made(1, prefix);
    made += std::to_string(n);
    return made;
  };
  std::vector<LineToStore> batch;
  std::vector<StoredLine> expected_a, expected_c;
  for (int i = 1; i <= 100; ++i) {
    // Every seventh line goes to the other stream, so a store that mixes up streams within a long
    // batch is caught.
    const auto stream = i % 7 == 0 ? OutputStream::kStderr : OutputStream::kStdout;
    batch.push_back({a.id, stream, text('a', i)});
    expected_a.push_back({i, stream, text('a', i)});
    // Splits the lines of `a` after the 40th; the 41st must still get number 41.
    if (i == 40) batch.push_back({b.id, OutputStream::kStdout, "b1"});
  }
  for (int i = 10; i < 50; ++i) {
    batch.push_back({c.id, OutputStream::kStdout, text('c', i)});
    if (i < 30) expected_c.push_back({i - 9, OutputStream::kStdout, text('c', i)});
  }
  const AppendResult result = store_->append_output(batch, {});
  // All 100 lines of `a`, the one of `b` and the first 20 of `c`; the other 20 of `c` are dropped
  // without holding up the rest.
  EXPECT_EQ(result.stored, 100 + 1 + 20);
  EXPECT_EQ(result.dropped, 20);
  EXPECT_EQ(store_->read_output(a.id, 1, 1000), expected_a);
  EXPECT_EQ(texts(store_->read_output(b.id, 1, 10)), (std::vector<std::string>{"b1"}));
  EXPECT_EQ(store_->read_output(c.id, 1, 1000), expected_c);
  EXPECT_EQ(store_->get(c.id)->output, (OutputCounts{20, 60, true}));

  // A later batch goes on after the last stored line.
  store_->append_output(std::vector<LineToStore>(40, {a.id, OutputStream::kStdout, "more"}), {});
  const auto after = store_->read_output(a.id, 100, 1000);
  ASSERT_EQ(after.size(), 41u);
  EXPECT_EQ(after.front().text, "a100");
  EXPECT_EQ(after.back().line, 140);
  EXPECT_EQ(store_->get(a.id)->output.lines, 140);
}

TEST_P(RunStoreTest, StopsStoringAtTheByteBound) {
  // Bound 100: three lines of 30 fit; the fourth crosses it, and nothing after it is kept.
  RunRecord run = make("chatty"), other = make("quiet");
  const std::string line30(30, 'x');
  AppendResult result = store_->append_output({{run.id, OutputStream::kStdout, line30},
                                               {run.id, OutputStream::kStdout, line30},
                                               {run.id, OutputStream::kStdout, line30},
                                               {run.id, OutputStream::kStdout, line30},
                                               {other.id, OutputStream::kStdout, "fine"}},
                                              {});
  // Three lines of this run and one of the other: 3 x 30 = 90 bytes fit, a fourth would make 120.
  // The full run does not keep later lines of other runs in the batch from being stored.
  EXPECT_EQ(result.stored, 4);
  EXPECT_EQ(result.dropped, 1);
  // These 5 bytes would fit, as 90 + 5 is under 100. They are dropped all the same because the run
  // is already truncated, so stored output is always an unbroken beginning of the whole.
  result = store_->append_output({{run.id, OutputStream::kStdout, "short"}}, {});
  EXPECT_EQ(result.stored, 0);
  EXPECT_EQ(result.dropped, 1);
  EXPECT_EQ(store_->get(run.id)->output, (OutputCounts{3, 90, true}));
  EXPECT_EQ(store_->read_output(run.id, 1, 10).size(), 3u);
  EXPECT_EQ(store_->get(other.id)->output, (OutputCounts{1, 4, false}));

  // Lines a writer dropped before the store also mark the run truncated.
  store_->append_output({}, {{other.id, 7}});
  EXPECT_EQ(store_->get(other.id)->output, (OutputCounts{1, 4, true}));
}

TEST_P(RunStoreTest, CancelsAndErasesByState) {
  RunRecord queued = make("s"), running = make("s"), ended = make_ended("s", 0);
  store_->mark_started(running.id, 1, 1, at(1));
  // The run has already ended; output that arrives late is still accepted.
  store_->append_output({{ended.id, OutputStream::kStdout, "kept until erased"}}, {});

  EXPECT_EQ(store_->request_cancel(queued.id), CancelResult::kRequested);
  EXPECT_EQ(store_->request_cancel(running.id), CancelResult::kRequested);
  EXPECT_EQ(store_->request_cancel(ended.id), CancelResult::kEnded);
  EXPECT_EQ(store_->request_cancel(make_run_id()), CancelResult::kNotFound);
  EXPECT_TRUE(store_->get(running.id)->cancel_requested);
  // Lists the runs of one instance that have a request and have not ended, here in the order they
  // were created. The ended run is absent because its request was turned down.
  EXPECT_EQ(store_->cancel_requests("instance-a"),
            (std::vector<std::string>{queued.id, running.id}));
  EXPECT_TRUE(store_->cancel_requests("instance-b").empty());
  store_->finish(running.id, Outcome::cancelled(), at(2));
  // Finishing a run takes it off the list, so its instance is not asked again.
  EXPECT_EQ(store_->cancel_requests("instance-a"), (std::vector<std::string>{queued.id}));

  // A requested cancel is not an end: the run stays queued and cannot be erased until it is
  // finished.
  EXPECT_EQ(store_->erase(queued.id), EraseResult::kNotEnded);
  EXPECT_EQ(store_->erase(ended.id), EraseResult::kErased);
  EXPECT_EQ(store_->erase(ended.id), EraseResult::kNotFound);
  EXPECT_FALSE(store_->get(ended.id));
  // Erasing a run takes its output lines with it.
  EXPECT_TRUE(store_->read_output(ended.id, 1, 10).empty());
  EXPECT_TRUE(store_->get(queued.id));
}

TEST_P(RunStoreTest, SweepKeepsTheNewestEndedRunsAndNoneTooOld) {
  // Ended at days 0..5 (plus a second); one running run older than all.
  RunRecord running = make("s", -86400);
  store_->mark_started(running.id, 1, 1, at(-86400));
  // Puts the last sign of life of "instance-a" at the time of the sweeps. The running run belongs
  // to it, and with the one-hour timeout it must not be reported lost.
  store_->heartbeat("instance-a", at(6 * 86400));
  std::vector<RunRecord> ended;
  for (int day = 0; day < 6; ++day) {
    ended.push_back(make_ended("s", day * 86400));
    store_->append_output({{ended.back().id, OutputStream::kStdout, "out"}}, {});
  }
  // Swept on day 6, the age limit falls on day 3. The run of day 2 ended a second into that day
  // and is too old; the run of day 3 is one second inside the limit. Keeping ten leaves the count
  // rule idle at first.
  SweepPolicy policy{.keep_ended = 10, .max_age = std::chrono::days(3), .heartbeat_timeout = 1h};
  SweepResult by_age = store_->sweep(policy, at(6 * 86400));
  EXPECT_EQ(by_age.erased_by_age, 3);  // ended on days 0, 1 and 2
  EXPECT_EQ(by_age.erased_by_count, 0);
  EXPECT_TRUE(by_age.lost.empty());
  policy.keep_ended = 2;
  SweepResult by_count = store_->sweep(policy, at(6 * 86400));
  EXPECT_EQ(by_count.erased_by_age, 0);
  // Days 3, 4 and 5 are left and two may stay, so the oldest goes. The running run is not counted
  // among them.
  EXPECT_EQ(by_count.erased_by_count, 1);  // day 3
  for (int day = 0; day < 6; ++day) {
    EXPECT_EQ(store_->get(ended[day].id).has_value(), day >= 4) << "day " << day;
    // Output is looked at as well as the record, so lines left behind by an erased run would be
    // seen.
    EXPECT_EQ(store_->read_output(ended[day].id, 1, 10).size(), day >= 4 ? 1u : 0u);
  }
  EXPECT_TRUE(store_->get(running.id));
  EXPECT_EQ(store_->sweep(policy, at(6 * 86400)).erased_by_count, 0);
}

TEST_P(RunStoreTest, SweepErasesABoundedNumberAtATime) {
  store_.reset();
  // At most two erasures per sweep. The limit is set on opening, hence the new store object in
  // place of the one from SetUp.
  store_ = home_->open(2);
  for (int i = 0; i < 5; ++i) make_ended("s", i);
  const SweepPolicy policy{.keep_ended = 0};
  std::vector<std::int64_t> erased;
  for (int i = 0; i < 4; ++i) erased.push_back(store_->sweep(policy, at(10)).erased_by_count);
  // Five ended runs with none to keep go in steps of 2, 2 and 1, and the fourth sweep finds
  // nothing. A backlog is thus cleared by sweeping again.
  EXPECT_EQ(erased, (std::vector<std::int64_t>{2, 2, 1, 0}));
}

// Runs each TEST_P of RunStoreTest once per kind. PostgreSQL is listed even where no cluster can
// be started; SetUp then skips those tests with a reason.
INSTANTIATE_TEST_SUITE_P(Stores, RunStoreTest, ::testing::Values(Kind::kSqlite, Kind::kPostgres),
                         kind_name);

// Two store objects on one store, as two server instances.
class TwoInstancesTest : public RunStoreTest {
 protected:
  void SetUp() override {
    RunStoreTest::SetUp();
    // The skip in the base SetUp returns only from there, so this line is reached without a home
    // when there is no cluster.
    if (home_) other_ = home_->open(1000);
  }
  // As a member of the derived class it is destroyed before home_, so this store too is closed
  // before the home goes away.
  std::unique_ptr<RunStore> other_;
};

TEST_P(TwoInstancesTest, EachAnswersForTheOthersRuns) {
  RunRecord run = make(*store_, "s", 0, "instance-a");
  store_->mark_started(run.id, 1, 1, at(1));
  store_->append_output({{run.id, OutputStream::kStdout, "from a"}}, {});

  ASSERT_TRUE(other_->get(run.id));
  EXPECT_EQ(other_->get(run.id)->state, RunState::kRunning);
  EXPECT_EQ(texts(other_->read_output(run.id, 1, 10)), (std::vector<std::string>{"from a"}));
  EXPECT_EQ(ids(other_->list({}).runs), (std::vector<std::string>{run.id}));
  // The request is made through one store and found through the other, under the instance that
  // owns the run. That is how a cancel reaches the server that has the process.
  EXPECT_EQ(other_->request_cancel(run.id), CancelResult::kRequested);
  EXPECT_EQ(store_->cancel_requests("instance-a"), (std::vector<std::string>{run.id}));
  store_->finish(run.id, Outcome::cancelled(), at(2));
  EXPECT_EQ(other_->get(run.id)->outcome, Outcome::cancelled());
  EXPECT_EQ(other_->erase(run.id), EraseResult::kErased);
  EXPECT_FALSE(store_->get(run.id));
}

TEST_P(TwoInstancesTest, RunsOfASilentInstanceAreMarkedLostOnce) {
  // a stops sending heartbeats at 0; b is alive at 100 and 200.
  store_->heartbeat("instance-a", at(0));
  RunRecord queued = make(*store_, "s", 0, "instance-a");
  RunRecord running = make(*store_, "s", 0, "instance-a");
  RunRecord ended = make(*store_, "s", 0, "instance-a");
  store_->mark_started(running.id, 4321, 99, at(0));
  store_->append_output({{running.id, OutputStream::kStdout, "last words"}}, {});
  store_->finish(ended.id, Outcome::status(0), at(1));
  other_->heartbeat("instance-b", at(100));
  // Created by the instance that is still alive, to show that a sweep leaves its runs alone.
  RunRecord own = make(*other_, "s", 100, "instance-b");
  const SweepPolicy policy{.heartbeat_timeout = 60s};

  // Within the timeout nothing is lost.
  EXPECT_TRUE(other_->sweep(policy, at(59)).lost.empty());

  // Now a has been silent for 100 s while b was heard from at this very time. Both unfinished runs
  // of a are lost, the queued one included; its ended run is not touched.
  SweepResult first = other_->sweep(policy, at(100));
  ASSERT_EQ(first.lost.size(), 2u);
  // Sorted by id so that the checks do not depend on the order the sweep reports in. They expect
  // the id made first to sort first.
  std::sort(first.lost.begin(), first.lost.end(),
            [](const LostRun& x, const LostRun& y) { return x.id < y.id; });
  EXPECT_EQ(first.lost[0].id, queued.id);
  // The queued run was never started, so it has no process id to report.
  EXPECT_FALSE(first.lost[0].pid);
  // What it takes to find the child left behind.
  EXPECT_EQ(first.lost[1].id, running.id);
  EXPECT_EQ(first.lost[1].instance_id, "instance-a");
  EXPECT_EQ(first.lost[1].pid, 4321);
  EXPECT_EQ(first.lost[1].pid_start_time, 99);

  // Again, from either store: already marked.
  other_->heartbeat("instance-b", at(200));
  // The heartbeat just above keeps the run of b out of this sweep: measured from 100, b would be
  // silent for 100 s as well.
  EXPECT_TRUE(other_->sweep(policy, at(200)).lost.empty());
  EXPECT_TRUE(store_->sweep(policy, at(200)).lost.empty());

  for (const RunRecord& run : {queued, running}) {
    RunRecord got = *store_->get(run.id);
    EXPECT_EQ(got.state, RunState::kEnded);
    EXPECT_EQ(got.outcome, Outcome::lost());
    // The time of the sweep that marked them; the later sweeps at 200 did not move it.
    EXPECT_EQ(got.ended_at, at(100));
  }
  EXPECT_EQ(texts(store_->read_output(running.id, 1, 10)),
            (std::vector<std::string>{"last words"}));
  EXPECT_EQ(store_->get(ended.id)->outcome, Outcome::status(0));
  EXPECT_EQ(store_->get(own.id)->state, RunState::kQueued);
}

TEST_P(TwoInstancesTest, WritersOnTwoThreadsWaitForEachOther) {
  // Each thread writes batches for its own run at once; none may fail with "locked".
  constexpr int kBatches = 200, kLines = 20;
  // A bound of 1 MiB, well above the 4000 bytes each run receives, so no line is dropped for size
  // and the counts must be exact.
  RunRecord a = make(*store_, "a", 0, "instance-a", 1 << 20);
  RunRecord b = make(*other_, "b", 0, "instance-b", 1 << 20);
  auto write = [&](RunStore& store, const std::string& id) {
    std::vector<LineToStore> batch(kLines, LineToStore{id, OutputStream::kStdout, "x"});
    // Every batch is a separate write, so the two threads have 200 chances each to collide.
    for (int i = 0; i < kBatches; ++i) store.append_output(batch, {});
  };
  // Each thread keeps to its own store object and its own run; what they share is the database
  // underneath.
  std::thread first([&] { write(*store_, a.id); });
  std::thread second([&] { write(*other_, b.id); });
  first.join();
  second.join();
  // 200 batches of 20 lines of one byte make 4000 lines and 4000 bytes, with nothing truncated.
  const OutputCounts all{kBatches * kLines, kBatches * kLines, false};
  EXPECT_EQ(store_->get(a.id)->output, all);
  EXPECT_EQ(store_->get(b.id)->output, all);
  EXPECT_EQ(other_->read_output(a.id, kBatches * kLines, 10).size(), 1u);
}

// A derived fixture is a suite of its own and needs its own instantiation; it does not run the
// tests of RunStoreTest again.
INSTANTIATE_TEST_SUITE_P(Stores, TwoInstancesTest,
                         ::testing::Values(Kind::kSqlite, Kind::kPostgres), kind_name);

}  // namespace
