/*
 * Drives RunRecords against a SQLite store in a temporary directory, wrapped in a HookedStore that
 * can stall or fail a call and counts what reaches it. The fixture's run() opens the records,
 * awaits a test body as a coroutine on io_ and closes them, with the loop on the test's own thread
 * and the store's work on a worker thread. Bodies hand over changes, then use flush(), a read or
 * an awaited change to get them written before they look at the store's counters. Hooks are set
 * and cleared on the loop while no store call is under way, since they are plain members.
 */
#include "app/runs/run_records.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "app/runs/run_id.hpp"
#include "app/runs/sqlite_run_store.hpp"
#include "base/wait/event.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace app::runs;

// The SQLite store with a way to hold up or break storing output, and a
// record of the batches and transactions it was given. Its hooks run on the worker thread.
class HookedStore final : public RunStore {
 public:
  explicit HookedStore(std::unique_ptr<RunStore> inner) : inner_(std::move(inner)) {}

  // Called before the inner store is touched, so a throw leaves the database as it was. write()
  // calls it only for a batch that carries lines or dropped counts; creates, starts and ends alone
  // pass by it.
  std::function<void()> before_append;   // may block, or throw
  // A size is added after the hook returns, so a batch whose hook throws leaves no entry here.
  std::vector<std::size_t> batch_sizes;  // read on the loop once the worker is done with it
  // Atomic because the worker writes it while the loop may read it.
  std::atomic<std::thread::id> last_thread;

  CreateResult create(const NewRun& run, Timestamp now) override {
    last_thread = std::this_thread::get_id();
    return inner_->create(run, now);
  }
  bool mark_started(const std::string& id, std::optional<std::int64_t> pid,
                    std::optional<std::int64_t> start, Timestamp now) override {
    return inner_->mark_started(id, pid, start, now);
  }
  AppendResult append_output(const std::vector<LineToStore>& lines,
                             const std::vector<DroppedLines>& dropped) override {
    if (before_append) before_append();
    batch_sizes.push_back(lines.size());
    return inner_->append_output(lines, dropped);
  }
  bool finish(const std::string& id, const Outcome& outcome, Timestamp now) override {
    return inner_->finish(id, outcome, now);
  }
  std::atomic<int> writes = 0;  // transactions of write()
  RunChangesResult write(const RunChanges& changes) override {
    last_thread = std::this_thread::get_id();
    // Counted before the hook may throw, so failed transactions count as well; the retry test
    // relies on that.
    ++writes;
    if (!changes.lines.empty() || !changes.dropped.empty()) {
      if (before_append) before_append();
      batch_sizes.push_back(changes.lines.size());
    }
    return inner_->write(changes);
  }
  std::optional<RunRecord> get(const std::string& id) override {
    last_thread = std::this_thread::get_id();
    if (before_get) before_get();
    return inner_->get(id);
  }
  // Like before_append, but for get(): it may block the worker, or throw in place of the read.
  std::function<void()> before_get;
  ListPage list(const ListQuery& query) override { return inner_->list(query); }
  std::vector<StoredLine> read_output(const std::string& id, std::int64_t from,
                                      std::size_t max) override {
    return inner_->read_output(id, from, max);
  }
  CancelResult request_cancel(const std::string& id) override { return inner_->request_cancel(id); }
  std::vector<std::string> cancel_requests(const std::string& instance) override {
    return inner_->cancel_requests(instance);
  }
  EraseResult erase(const std::string& id) override { return inner_->erase(id); }
  void heartbeat(const std::string& instance, Timestamp now) override {
    inner_->heartbeat(instance, now);
  }
  SweepResult sweep(const SweepPolicy& policy, Timestamp now) override {
    return inner_->sweep(policy, now);
  }

 private:
  std::unique_ptr<RunStore> inner_;
};

// Whether `call` failed with the store's failure.
template <typename T>
asio::awaitable<bool> throws_store_error(asio::awaitable<T> call) {
  // Only StoreError becomes true. Another exception passes through to the awaiting test body and
  // fails the test there.
  try {
    co_await std::move(call);
  } catch (const StoreError&) {
    co_return true;
  }
  co_return false;
}

class RunRecordsTest : public ::testing::Test {
 protected:
  // Runs `body(records, store)` as a task on the loop until it ends, with the
  // records open on a fresh database and closed afterwards.
  template <typename Body>
  void run(Body body, RunRecords::Options options = {}) {
    // Outlives the coroutine that refers to it, because io_.run() below returns only when the loop
    // has no work left, or throws.
    RunRecords records(io_.get_executor(), options);
    HookedStore* store = nullptr;
    bool done = false;
    // The lambda captures nothing and gets all it needs as parameters: those are kept in the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement. Holding body in the frame also keeps the body's own captures alive across its
    // suspensions.
    asio::co_spawn(
        io_,
        [](RunRecords& records, HookedStore*& store, std::filesystem::path path,
           Body body) -> asio::awaitable<void> {
          // A local: gcc 12 destroys some temporaries of a co_await expression twice.
          RunRecords::StoreFactory open = [&store, path]() -> std::unique_ptr<RunStore> {
            auto hooked = std::make_unique<HookedStore>(SqliteRunStore::open(path));
            // The raw pointer only observes; ownership leaves with the returned unique_ptr. It is
            // set by the time open() has finished, which is why *store is read only after that.
            store = hooked.get();
            return hooked;
          };
          co_await records.open(std::move(open));
          co_await body(records, *store);
          co_await records.close();
        }(records, store, dir_ / "runs.db", std::move(body)),
        [&done](std::exception_ptr e) {
          // Set before the rethrow, which leaves through io_.run() and so reaches the test as an
          // ordinary exception. If the body throws, close() is not reached.
          done = true;
          if (e) std::rethrow_exception(e);
        });
    io_.run();
    // Catches a loop that ran out of work while the coroutine was still suspended, which would
    // otherwise look like a pass.
    EXPECT_TRUE(done);
  }

  // A run with a fresh id, so that a test can create several in one database. max_bytes bounds the
  // output kept for this run alone.
  static NewRun new_run(std::int64_t max_bytes = kDefaultMaxOutputBytes) {
    NewRun run;
    run.id = make_run_id();
    run.strategy = "s";
    run.instance_id = "i";
    run.max_output_bytes = max_bytes;
    return run;
  }

  // Declared before io_ and so destroyed after it: the directory outlasts whatever the loop still
  // holds.
  tests::TempDir dir_;
  asio::io_context io_;
};

TEST_F(RunRecordsTest, CallsRunOnTheWorkerAndResumeOnTheLoop) {
  // run() calls io_.run() on this thread, so the test's thread is the loop.
  const auto loop = std::this_thread::get_id();
  run([loop](RunRecords& records, HookedStore& store) -> asio::awaitable<void> {
    CreateResult created = co_await records.create(new_run());
    EXPECT_EQ(std::this_thread::get_id(), loop);
    EXPECT_NE(store.last_thread.load(), loop);
    const std::string id = created.record.id;
    EXPECT_TRUE(co_await records.mark_started(id, 7, 8));
    std::optional<RunRecord> got = co_await records.get(id);
    EXPECT_EQ(std::this_thread::get_id(), loop);
    // ASSERT_ macros use a plain return, which a coroutine does not allow; hence the failure by
    // hand and co_return before got is dereferenced.
    if (!got) {
      ADD_FAILURE() << "no record";
      co_return;
    }
    EXPECT_EQ(got->state, RunState::kRunning);
    EXPECT_EQ(got->pid, 7);
    EXPECT_TRUE(co_await records.finish(id, Outcome::status(0)));
    EXPECT_EQ((co_await records.list({})).runs.size(), 1u);
    EXPECT_EQ(co_await records.erase(id), EraseResult::kErased);
    // The run was erased just above, and a cancel of an unknown id is answered with a result, not
    // an exception.
    EXPECT_EQ(co_await records.request_cancel(id), CancelResult::kNotFound);
  });
}

TEST_F(RunRecordsTest, TheStartTimeIsMeasuredOnTheWorker) {
  const auto loop = std::this_thread::get_id();
  run([loop](RunRecords& records, HookedStore&) -> asio::awaitable<void> {
    const std::string id = (co_await records.create(new_run())).record.id;
    std::thread::id measured_on;
    // Passed as a function instead of a value, so that the measuring itself can be put off to the
    // worker. It refers to a local, which lives on because the call is awaited.
    auto measure = [&measured_on]() -> std::optional<std::int64_t> {
      measured_on = std::this_thread::get_id();
      return 42;
    };
    EXPECT_TRUE(co_await records.mark_started(id, 7, measure));
    EXPECT_NE(measured_on, loop);
    std::optional<RunRecord> got = co_await records.get(id);
    // Shows that measure was really called, which the thread comparison alone does not: a default
    // thread id differs from the loop's too.
    EXPECT_EQ(got ? got->pid_start_time : std::nullopt, std::optional<std::int64_t>(42));
  });
}

TEST_F(RunRecordsTest, TheLoopGoesOnWhileTheStoreWorks) {
  run([this](RunRecords& records, HookedStore& store) -> asio::awaitable<void> {
    CreateResult created = co_await records.create(new_run());
    // get() returns only after the loop has run another handler meanwhile.
    std::promise<void> loop_ran;
    // Blocks the worker until the handler posted below has run. Were get() to block the loop, that
    // handler could not run and the test would hang. get_future() may be called once per promise,
    // so this hook serves a single get().
    store.before_get = [&loop_ran] { loop_ran.get_future().wait(); };
    asio::post(io_, [&loop_ran] { loop_ran.set_value(); });
    EXPECT_TRUE(co_await records.get(created.record.id));
    store.before_get = nullptr;
  });
}

TEST_F(RunRecordsTest, LinesOfOneTurnGoInOneBatchAndTheNextGatherMeanwhile) {
  run([this](RunRecords& records, HookedStore& store) -> asio::awaitable<void> {
    const std::string a = (co_await records.create(new_run())).record.id;
    const std::string b = (co_await records.create(new_run())).record.id;
    // The first batch is held in the store until the second has gathered.
    base::Event entered;
    std::promise<void> release;
    // A shared_future because the hook is a std::function, which needs a copyable callable; a
    // plain future can only be moved.
    std::shared_future<void> released = release.get_future().share();
    // Shared by all copies of the hook, for the same reason: an atomic cannot be copied into it.
    auto first = std::make_shared<std::atomic<bool>>(true);
    store.before_append = [this, &entered, released, first] {
      // exchange() gives true to the first batch only; later ones go straight through.
      if (!first->exchange(false)) return;
      // The hook runs on the worker, so the event is set by a handler on the loop, where the body
      // waits for it.
      asio::post(io_, [&entered] { entered.set(); });
      released.wait();
    };
    // No suspension between these calls, so the 200 lines of both runs belong to one turn of the
    // loop and one batch.
    for (int i = 1; i <= 100; ++i) {
      records.append_line(a, OutputStream::kStdout, "a" + std::to_string(i));
      records.append_line(b, OutputStream::kStderr, "b" + std::to_string(i));
    }
    co_await entered.wait();
    // The worker still holds the first batch, so these 50 can only gather for the next one.
    for (int i = 101; i <= 150; ++i)
      records.append_line(a, OutputStream::kStdout, "a" + std::to_string(i));
    // Must come before flush(), which waits for the held batch and would never return.
    release.set_value();
    co_await records.flush();
    // The hook refers to entered, a local of this coroutine, so it goes before that does.
    store.before_append = nullptr;

    EXPECT_EQ(store.batch_sizes, (std::vector<std::size_t>{200, 50}));
    EXPECT_EQ(records.lines_stored(), 250u);
    // Lines are numbered per run from 1, and b's lines in between do not count. Reading 3 from 99
    // crosses the two batches: a99 and a100 are from the first, a101 from the second.
    std::vector<StoredLine> lines = co_await records.read_output(a, 99, 3);
    std::vector<std::string> texts;
    for (const StoredLine& line : lines) texts.push_back(line.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"a99", "a100", "a101"}));
    EXPECT_EQ((co_await records.get(b))->output.lines, 100);
  });
}

TEST_F(RunRecordsTest, FinishStoresTheRunsOutputFirst) {
  run([](RunRecords& records, HookedStore&) -> asio::awaitable<void> {
    const std::string id = (co_await records.create(new_run())).record.id;
    // Not awaited and not flushed: finish() alone has to bring the line into the store before the
    // run counts as ended.
    records.append_line(id, OutputStream::kStdout, "last line");
    EXPECT_TRUE(co_await records.finish(id, Outcome::status(0)));
    std::optional<RunRecord> got = co_await records.get(id);
    EXPECT_EQ(got->output.lines, 1);
    EXPECT_EQ(got->state, RunState::kEnded);
  });
}

TEST_F(RunRecordsTest, LinesOverTheBoundsAreCountedNotKept) {
  RunRecords::Options options;
  options.max_pending_bytes = 4096;
  run(
      [](RunRecords& records, HookedStore& store) -> asio::awaitable<void> {
        const std::string small = (co_await records.create(new_run(10))).record.id;
        const std::string big = (co_await records.create(new_run())).record.id;
        // Over the run's bound: "123456" fits in 10, the next does not, nor anything after.
        for (const char* text : {"123456", "12345", "1"})
          records.append_line(small, OutputStream::kStdout, text);
        // Over the bound of waiting bytes: a few 1000-byte lines fit in 4096, then none.
        for (int i = 0; i < 10; ++i)
          records.append_line(big, OutputStream::kStdout, std::string(1000, 'x'));
        // Nothing has been suspended since the lines were appended, so none of them has been
        // written yet and flush() should add exactly one batch.
        std::vector<std::size_t> before = store.batch_sizes;
        co_await records.flush();
        EXPECT_EQ(store.batch_sizes.size(), before.size() + 1);
        // Less one for "123456", the only line of the small run in the batch.
        const std::size_t kept = store.batch_sizes.back() - 1;
        EXPECT_GT(kept, 0u);
        // Four lines of 1000 and the 6 bytes of "123456" make 4006, which is under 4096. Expecting
        // fewer than four means that a waiting line counts for more than its text.
        EXPECT_LT(kept, 4u);
        // Two of the small run: "12345" would make 11 bytes of 10, and "1" is dropped although 7
        // would fit, because output stops at the first line left out. The rest are the big run's,
        // for example 7 if 3 were kept.
        EXPECT_EQ(records.lines_dropped(), 2 + (10 - kept));
        EXPECT_EQ((co_await records.get(small))->output, (OutputCounts{1, 6, true}));
        EXPECT_EQ((co_await records.get(big))->output,
                  (OutputCounts{static_cast<std::int64_t>(kept),
                                static_cast<std::int64_t>(kept) * 1000, true}));
      },
      options);
}

TEST_F(RunRecordsTest, AWriterThatWaitsForRoomLosesNothing) {
  RunRecords::Options options;
  options.max_pending_bytes = 4096;
  run(
      [](RunRecords& records, HookedStore& store) -> asio::awaitable<void> {
        // The store slower than the writer: each batch is held up a little.
        store.before_append = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
        const std::string id = (co_await records.create(new_run())).record.id;
        // Ten times the pending bound, in one go but for the waits.
        for (int i = 0; i < 40; ++i) {
          records.append_line(id, OutputStream::kStdout, std::string(1000, 'a' + i % 26));
          // Asked after every line, so the writer pauses before the next append could be dropped.
          // room() resumes it once the records are no longer backlogged.
          if (records.backlogged()) co_await records.room();
          EXPECT_FALSE(records.backlogged());
        }
        co_await records.flush();
        EXPECT_EQ(records.lines_dropped(), 0u);
        EXPECT_EQ((co_await records.get(id))->output, (OutputCounts{40, 40000, false}));
        const auto lines = co_await records.read_output(id, 1, 100);
        EXPECT_EQ(lines.size(), 40u);
        // EXPECT_EQ does not stop the test, so the size is checked again before indexing. The last
        // line has i = 39, and 39 % 26 = 13 makes it a row of n.
        if (lines.size() == 40) {
          EXPECT_EQ(lines[39].text, std::string(1000, 'a' + 39 % 26));
        }
      },
      options);
}

TEST_F(RunRecordsTest, StoreFailuresOfOutputAreCountedAndLoggedOnceAMinute) {
  run([](RunRecords& records, HookedStore& store) -> asio::awaitable<void> {
    const std::string id = (co_await records.create(new_run())).record.id;
    store.before_append = [] { throw StoreError("database or disk is full"); };
    records.append_line(id, OutputStream::kStdout, "lost");
    co_await records.flush();  // does not throw
    EXPECT_EQ(records.errors(), 1u);
    EXPECT_EQ(records.last_error(), "database or disk is full");
    EXPECT_EQ(records.lines_dropped(), 1u);

    // The times are passed in, so the test can step through a minute without waiting for one.
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<std::string> line = records.error_to_log(t0);
    EXPECT_NE(line.value_or("").find("database or disk is full"), std::string::npos);
    // The minute is over, but the one failure has been reported already. Asking in vain does not
    // start a new minute either: the call at 61 seconds below still gets its line.
    EXPECT_FALSE(records.error_to_log(t0 + std::chrono::seconds(90))) << "nothing new";
    records.append_line(id, OutputStream::kStdout, "lost too");
    co_await records.flush();
    EXPECT_FALSE(records.error_to_log(t0 + std::chrono::seconds(30))) << "within the minute";
    // The second failure, held back at 30 seconds, is not forgotten but reported now.
    EXPECT_TRUE(records.error_to_log(t0 + std::chrono::seconds(61)));

    // Storing works again once the store does.
    store.before_append = nullptr;
    records.append_line(id, OutputStream::kStdout, "kept");
    co_await records.flush();
    // at() throws on an empty result, so a missing line fails the test instead of reading past the
    // end.
    EXPECT_EQ((co_await records.read_output(id, 1, 10)).at(0).text, "kept");
  });
}

TEST_F(RunRecordsTest, TheChangesOfOneTurnAreWrittenInOneTransaction) {
  run([this](RunRecords& records, HookedStore& store) -> asio::awaitable<void> {
    // Ten runs created in one turn, then each started, given a line and
    // ended in one turn: every step of theirs shares one transaction.
    constexpr int kRuns = 10;
    // Sized up front, so each create can store its id by index without moving the others.
    std::vector<std::string> ids(kRuns);
    int done = 0;
    base::Event all_done;
    // The steps are named: a coroutine lambda's captures live in the lambda.
    auto each = [&](auto& step) {
      // Reset before the first step is spawned, so that no step's end can be lost from the count.
      done = 0;
      all_done.reset();
      for (int i = 0; i < kRuns; ++i)
        asio::co_spawn(io_, step(i), [&](std::exception_ptr e) {
          EXPECT_FALSE(e);
          // The completion handlers all run on the loop's one thread, so a plain int is enough for
          // the count.
          if (++done == kRuns) all_done.set();
        });
    };
    auto create = [&](int i) -> asio::awaitable<void> {
      ids[i] = (co_await records.create(new_run())).record.id;
    };
    // Started after its line: within the batch, starts are applied first.
    auto start = [&](int i) -> asio::awaitable<void> {
      records.append_line(ids[i], OutputStream::kStdout, "line of " + ids[i]);
      EXPECT_TRUE(co_await records.mark_started(ids[i], 100 + i, std::nullopt));
    };
    auto end = [&](int i) -> asio::awaitable<void> {
      records.append_line(ids[i], OutputStream::kStdout, "last of " + ids[i]);
      EXPECT_TRUE(co_await records.finish(ids[i], Outcome::status(i)));
    };
    const int before = store.writes;
    each(create);
    co_await all_done.wait();
    // Ten creates awaited by ten coroutines, yet one call of write().
    EXPECT_EQ(store.writes - before, 1);
    each(start);
    co_await all_done.wait();
    each(end);
    co_await all_done.wait();
    // One transaction each for the round of creates, of starts and of ends.
    EXPECT_EQ(store.writes - before, 3);
    for (int i = 0; i < kRuns; ++i) {
      std::optional<RunRecord> got = co_await records.get(ids[i]);
      EXPECT_EQ(got->state, RunState::kEnded);
      EXPECT_EQ(got->pid, 100 + i);
      EXPECT_EQ(got->output.lines, 2);
      EXPECT_EQ(got->outcome, Outcome::status(i));
    }
    // The line appended beside the end comes after the one appended beside the start.
    EXPECT_EQ((co_await records.read_output(ids[3], 1, 10)).back().text, "last of " + ids[3]);
  });
}

TEST_F(RunRecordsTest, AFailedTransactionFailsEveryChangeInIt) {
  run([](RunRecords& records, HookedStore& store) -> asio::awaitable<void> {
    const std::string running = (co_await records.create(new_run())).record.id;
    // Set after the first create, which therefore succeeded.
    store.before_append = [] { throw StoreError("database or disk is full"); };
    // A line in the batch makes it fail; the create awaited beside it fails too.
    records.append_line(running, OutputStream::kStdout, "lost");
    EXPECT_TRUE(co_await throws_store_error(records.create(new_run())));
    // Two changes failed, but errors() counts the failed transaction once.
    EXPECT_EQ(records.errors(), 1u);
    EXPECT_FALSE(records.up());
    store.before_append = nullptr;
    EXPECT_TRUE(co_await records.finish(running, Outcome::status(0)));
    // One successful write is enough to be up again; nothing has to reset the state by hand.
    EXPECT_TRUE(records.up());
    EXPECT_EQ((co_await records.list({})).runs.size(), 1u) << "only the first run was created";
  });
}

TEST_F(RunRecordsTest, StartsAndEndsLostToAFailureAreWrittenOnceTheStoreAnswers) {
  run([](RunRecords& records, HookedStore& store) -> asio::awaitable<void> {
    const std::string id = (co_await records.create(new_run())).record.id;
    store.before_append = [] { throw StoreError("database or disk is full"); };
    records.append_line(id, OutputStream::kStdout, "lost");
    // The waiter is told of the failure at once, yet the records keep the start for a later try.
    // The same goes for the end below.
    EXPECT_TRUE(co_await throws_store_error(records.mark_started(id, 7, std::nullopt)));
    records.append_line(id, OutputStream::kStdout, "lost too");
    EXPECT_TRUE(co_await throws_store_error(records.finish(id, Outcome::status(4))));
    // Still failing: kept for the next try, without a batch of its own meanwhile.
    const int writes = store.writes;
    // Puts the kept start and end up for writing again; the hook is still set, so this try fails
    // too.
    records.retry_failed();
    co_await records.flush();
    EXPECT_EQ(store.writes, writes + 1);
    co_await records.flush();
    // flush() on its own does not try again: without another retry_failed() the count stays where
    // it was.
    EXPECT_EQ(store.writes, writes + 1);
    // Only the create has reached the store so far.
    EXPECT_EQ((co_await records.get(id))->state, RunState::kQueued);

    store.before_append = nullptr;
    records.retry_failed();
    // A single retry brings both changes, and the start's pid survives along with the end's
    // outcome.
    co_await records.flush();
    const std::optional<RunRecord> got = co_await records.get(id);
    EXPECT_EQ(got->state, RunState::kEnded);
    EXPECT_EQ(got->pid, 7);
    EXPECT_EQ(got->outcome, Outcome::status(4));
    EXPECT_EQ(got->output, (OutputCounts{0, 0, true})) << "its lines are lost, and it says so";
  });
}

TEST_F(RunRecordsTest, ChangesNobodyWaitsForGatherUntilAReadOrAWaiterComes) {
  RunRecords::Options options;
  options.gather_for = std::chrono::hours(1);  // only a reader or a waiter ends it here
  run(
      [this](RunRecords& records, HookedStore& store) -> asio::awaitable<void> {
        NewRun run = new_run();
        // Copied now, because the create below moves run away.
        const std::string id = run.id;
        bool created = false;
        auto create = [&]() -> asio::awaitable<void> {
          // kLater still waits for the write, but does not hurry it: the coroutine stays suspended
          // while the batch gathers.
          co_await records.create(std::move(run), RunRecords::Wait::kLater);
          created = true;
        };
        asio::co_spawn(io_, create(), asio::detached);
        records.append_line(id, OutputStream::kStdout, "a line");
        const int writes = store.writes;
        // Each post puts this coroutine behind the handlers already queued, so the spawned create
        // gets to run, and so would a write that did not wait.
        for (int turn = 0; turn < 10; ++turn) co_await asio::post(io_, asio::use_awaitable);
        EXPECT_FALSE(created);
        EXPECT_EQ(store.writes, writes);
        // A read sees what was handed over before it.
        const std::optional<RunRecord> got = co_await records.get(id);
        // -1 stands for a missing record, to tell it apart from a run with no lines.
        EXPECT_EQ(got ? got->output.lines : -1, 1);
        EXPECT_EQ(store.writes, writes + 1);
        // A change someone waits for goes at once, and takes the gathered ones along.
        records.append_line(id, OutputStream::kStdout, "another");
        EXPECT_TRUE(co_await records.finish(id, Outcome::status(0)));
        // One more transaction, not two: the line and the end went together.
        EXPECT_EQ(store.writes, writes + 2);
        EXPECT_EQ((co_await records.get(id))->output.lines, 2);
        // The create's coroutine has been resumed as well, without a write of its own.
        EXPECT_TRUE(created);
      },
      options);
}

// A synchronous run's changes, handed over without a wait, gather like the
// awaited ones; a batch that holds full_batch_bytes of output goes at once.
// The three changes of a run in one batch make one ended record.
TEST_F(RunRecordsTest, ChangesHandedOverGatherUntilTheBatchIsFull) {
  RunRecords::Options options;
  options.gather_for = std::chrono::hours(1);
  options.full_batch_bytes = 4096;
  run(
      [this](RunRecords& records, HookedStore& store) -> asio::awaitable<void> {
        const int writes = store.writes;
        NewRun run = new_run();
        const std::string id = run.id;
        records.create_later(std::move(run));
        // No co_await on any of these calls, so nothing here makes the batch go early. The start
        // time again comes from a function.
        records.mark_started_later(id, 7, [] { return std::optional<std::int64_t>(8); });
        records.append_line(id, OutputStream::kStdout, "first");
        for (int turn = 0; turn < 10; ++turn) co_await asio::post(io_, asio::use_awaitable);
        EXPECT_EQ(store.writes, writes);
        const std::string line(100, 'x');
        // 50 lines of 100 bytes and the 5 of "first" make 5005, over the 4096 that fill a batch.
        for (int i = 0; i < 50; ++i) records.append_line(id, OutputStream::kStdout, line);
        asio::steady_timer pause(io_);
        // Polls for at most 1000 pauses of 10 ms, about ten seconds. A get() here would end the
        // gathering itself and hide whether the full batch did.
        for (int i = 0; i < 1000 && records.lines_stored() < 51; ++i) {
          pause.expires_after(std::chrono::milliseconds(10));
          co_await pause.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(records.lines_stored(), 51u) << "a full batch waited for the gathering";
        EXPECT_EQ(store.writes, writes + 1);
        bool told = false;
        records.finish_later(id, Outcome::status(3), [&told] { told = true; });
        // The end was only handed over, so this read gets it written first, and the callback has
        // run by the time get() returns.
        const std::optional<RunRecord> got = co_await records.get(id);
        EXPECT_TRUE(told);
        if (!got) {
          ADD_FAILURE() << "no record";
          co_return;
        }
        EXPECT_EQ(got->state, RunState::kEnded);
        EXPECT_EQ(got->outcome, Outcome::status(3));
        EXPECT_EQ(got->pid, 7);
        EXPECT_EQ(got->output.lines, 51);
      },
      options);
}

TEST_F(RunRecordsTest, OtherCallsThrowTheStoresFailures) {
  run([](RunRecords& records, HookedStore& store) -> asio::awaitable<void> {
    store.before_get = [] { throw StoreError("database is locked"); };
    // The hook throws before any lookup, so it does not matter that no run has this id.
    EXPECT_TRUE(co_await throws_store_error(records.get("x")));
    // A failed read is counted like a failed write, besides being thrown to its caller.
    EXPECT_EQ(records.errors(), 1u);
    store.before_get = nullptr;
  });
}

}  // namespace
