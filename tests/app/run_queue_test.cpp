#include "app/run_queue.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using app::RunQueue;
using asio::awaitable;
using asio::use_awaitable;

// One request: takes a slot for `name`, notes that it started (or failed),
// and holds the slot until the test lets go.
struct Request {
  explicit Request(std::string name) : name(std::move(name)) {}

  std::string name;
  bool started = false;
  bool failed = false;
  RunQueue::Slot slot;
};

RunQueue::Limits limits(std::size_t running, std::optional<std::size_t> each, std::size_t queued) {
  return {.max_running = running, .max_running_each = each, .max_queued = queued};
}

std::vector<Request> make_runs(const std::vector<std::string>& names) {
  std::vector<Request> runs;
  for (const auto& name : names) runs.emplace_back(name);
  return runs;
}

// An io_context polled by hand. Declared after the queue it serves, so that
// the queue outlives the tasks it destroys.
struct Loop {
  // Starts a task for `run` and lets every ready task go as far as it can.
  void spawn(RunQueue& queue, Request& run) {
    asio::co_spawn(io, acquire(queue, run), asio::detached);
    settle();
  }

  static awaitable<void> acquire(RunQueue& queue, Request& run) {
    try {
      run.slot = co_await queue.acquire(run.name);
      run.started = true;
    } catch (const std::exception&) {
      run.failed = true;
    }
  }

  // Runs every ready handler; the work guard keeps the context from stopping.
  void settle() { io.poll(); }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
};

// Completes without error once `signal` is cancelled: the side of `||` that
// stands for a client going away.
awaitable<void> until_cancelled(asio::steady_timer& signal) {
  co_await signal.async_wait(asio::as_tuple(use_awaitable));
}

// A request whose client may go away while it waits: notes which side won
// (0: a slot, given up at once; 1: the client went).
awaitable<void> acquire_unless_gone(RunQueue& queue, std::string name,
                                    asio::steady_timer& client_gone,
                                    std::optional<std::size_t>& winner) {
  auto won = co_await (queue.acquire(std::move(name)) || until_cancelled(client_gone));
  winner = won.index();
}

std::vector<std::size_t> holders(const std::vector<Request>& runs) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (runs[i].slot) found.push_back(i);
  return found;
}

TEST(RunQueue, StartsAtOnceWithinTheLimits) {
  RunQueue queue(limits(3, 2, 0));
  Loop loop;
  auto runs = make_runs({"a", "b", "a"});
  for (auto& run : runs) loop.spawn(queue, run);
  EXPECT_EQ(holders(runs), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(queue.running(), 3u);
  EXPECT_EQ(queue.running("a"), 2u);
  EXPECT_EQ(queue.running("b"), 1u);
  EXPECT_EQ(queue.running("c"), 0u);
  EXPECT_EQ(queue.queued(), 0u);
  EXPECT_EQ(runs[0].slot.name(), "a");

  runs[0].slot.reset();
  runs[1].slot = RunQueue::Slot();
  RunQueue::Slot moved = std::move(runs[2].slot);
  EXPECT_FALSE(runs[2].slot);
  EXPECT_EQ(runs[0].slot.name(), "");
  EXPECT_EQ(queue.running(), 1u);
  EXPECT_EQ(queue.running("b"), 0u);
  EXPECT_EQ(moved.name(), "a");
  moved = RunQueue::Slot();
  EXPECT_EQ(queue.running(), 0u);
  EXPECT_EQ(queue.running("a"), 0u);
}

// The synchronous try gives what acquire() would give at once, and nothing
// (leaving the queue alone) where acquire() would wait.
TEST(RunQueue, TryAcquireTakesOnlyAFreeSlot) {
  RunQueue queue(limits(2, 1, 10));
  RunQueue::Slot a = queue.try_acquire("a");
  EXPECT_TRUE(a);
  EXPECT_EQ(a.name(), "a");
  EXPECT_FALSE(queue.try_acquire("a")) << "per-name limit";
  RunQueue::Slot b = queue.try_acquire("b");
  EXPECT_TRUE(b);
  EXPECT_FALSE(queue.try_acquire("c")) << "global limit";
  EXPECT_EQ(queue.running(), 2u);
  EXPECT_EQ(queue.queued(), 0u);
  a.reset();
  EXPECT_TRUE(queue.try_acquire("c")) << "freed slot";
  EXPECT_EQ(queue.running(), 1u) << "the slot taken above went back at once";
}

// Limits 2 in all and 1 per name, six requests of three names: each step
// ends one run and checks who holds a slot then.
TEST(RunQueue, FirstEligibleWaiterStartsWhenASlotFrees) {
  RunQueue queue(limits(2, 1, 10));
  Loop loop;
  auto runs = make_runs({"a", "a", "b", "b", "c", "c"});
  for (auto& run : runs) loop.spawn(queue, run);
  EXPECT_EQ(holders(runs), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(queue.queued(), 4u);

  struct Step {
    std::size_t ends;
    std::vector<std::size_t> holding;  // after it
  };
  const Step kSteps[] = {
      {2, {0, 3}},  // the second b starts; the second a still waits for the first
      {3, {0, 4}},  // the first c starts, although the second a came earlier
      {0, {1, 4}},  // the second a starts at last
      {4, {1, 5}}, {1, {5}}, {5, {}},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE("run " + std::to_string(step.ends) + " ends");
    runs[step.ends].slot.reset();
    loop.settle();
    EXPECT_EQ(holders(runs), step.holding);
    EXPECT_EQ(queue.running(), step.holding.size());
    for (const char* name : {"a", "b", "c"}) EXPECT_LE(queue.running(name), 1u) << name;
  }
  for (const auto& run : runs) EXPECT_TRUE(run.started && !run.failed) << run.name;
  EXPECT_EQ(queue.queued(), 0u);
}

// A name's own limit takes the place of the common one, above or below it,
// and the first waiter that may start still goes first.
TEST(RunQueue, ANamesOwnLimitOverridesTheCommonOneBothWays) {
  RunQueue queue(limits(10, 2, 10));
  const std::map<std::string, std::size_t, std::less<>> kOwn = {{"wide", 3}, {"narrow", 1}};
  queue.set_limit_of_name([&](std::string_view name) -> std::optional<std::size_t> {
    const auto found = kOwn.find(name);
    return found == kOwn.end() ? std::nullopt : std::optional<std::size_t>(found->second);
  });
  Loop loop;
  auto runs =
      make_runs({"wide", "wide", "wide", "wide", "narrow", "narrow", "plain", "plain", "plain"});
  for (auto& run : runs) loop.spawn(queue, run);
  EXPECT_EQ(holders(runs), (std::vector<std::size_t>{0, 1, 2, 4, 6, 7}));
  EXPECT_EQ(queue.queued(), 3u);
  runs[4].slot.reset();
  runs[0].slot.reset();
  loop.settle();
  EXPECT_EQ(holders(runs), (std::vector<std::size_t>{1, 2, 3, 5, 6, 7}));
  EXPECT_EQ(queue.queued(), 1u) << "the third plain run waits for its name";

  // A limit raised meanwhile lets the waiter go without a run ending first.
  queue.set_limit_of_name([](std::string_view name) -> std::optional<std::size_t> {
    return name == "plain" ? std::optional<std::size_t>(3) : std::nullopt;
  });
  queue.start_waiters();
  loop.settle();
  EXPECT_EQ(holders(runs), (std::vector<std::size_t>{1, 2, 3, 5, 6, 7, 8}));
  EXPECT_EQ(queue.queued(), 0u);
}

TEST(RunQueue, OneNameIsServedInArrivalOrder) {
  RunQueue queue(limits(1, std::nullopt, 10));
  Loop loop;
  auto runs = make_runs({"x", "x", "x", "x", "x"});
  for (auto& run : runs) loop.spawn(queue, run);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(holders(runs), std::vector<std::size_t>{i});
    EXPECT_EQ(queue.queued(), runs.size() - 1 - i);
    runs[i].slot.reset();
    loop.settle();
  }
  EXPECT_EQ(queue.running(), 0u);
}

TEST(RunQueue, FullQueueRefusesAtTheCall) {
  struct Case {
    RunQueue::Limits limits;
    std::size_t waiting;  // requests that wait before one is refused
  };
  const Case kCases[] = {
      {limits(1, std::nullopt, 2), 2},
      {limits(1, std::nullopt, 0), 0},
      {limits(2, 1, 1), 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("max_queued=" + std::to_string(c.limits.max_queued));
    RunQueue queue(c.limits);
    Loop loop;
    std::vector<Request> runs = make_runs(std::vector<std::string>(1 + c.waiting, "x"));
    for (auto& run : runs) loop.spawn(queue, run);
    EXPECT_EQ(queue.running(), 1u);
    EXPECT_EQ(queue.queued(), c.waiting);
    EXPECT_THROW((void)queue.acquire("x"), RunQueue::Full);
    // Awaited directly, the refusal ends the task at once.
    auto refused = make_runs({"x"});
    loop.spawn(queue, refused[0]);
    EXPECT_TRUE(refused[0].failed);
    EXPECT_EQ(queue.queued(), c.waiting);
    // A name that may start does not wait, so a full queue does not stop it.
    if (c.limits.max_running_each) {
      auto other = make_runs({"y"});
      loop.spawn(queue, other[0]);
      EXPECT_TRUE(other[0].started);
    }
    runs[0].slot.reset();
    loop.settle();
    if (c.waiting > 0) {
      EXPECT_TRUE(runs[1].started);
    }
  }
}

// One slot, taken by runs[0], and one request waiting for it whose client
// may go away; runs[1] is left for the test.
struct ClientMayGo {
  ClientMayGo() {
    loop.spawn(queue, runs[0]);
    asio::co_spawn(loop.io, acquire_unless_gone(queue, "x", client_gone, winner), asio::detached);
    loop.settle();
  }

  RunQueue queue{limits(1, std::nullopt, 10)};
  Loop loop;
  std::vector<Request> runs = make_runs({"x", "x"});
  asio::steady_timer client_gone{loop.io, asio::steady_timer::time_point::max()};
  std::optional<std::size_t> winner;
};

// A waiter whose other side of `||` wins leaves the queue: no slot taken, and
// later releases go to the others.
TEST(RunQueue, CancelledWaiterLeavesNoTrace) {
  ClientMayGo t;
  t.loop.spawn(t.queue, t.runs[1]);
  EXPECT_EQ(t.queue.queued(), 2u);

  t.client_gone.cancel();
  t.loop.settle();
  EXPECT_EQ(t.winner, 1u);
  EXPECT_EQ(t.queue.queued(), 1u);
  EXPECT_EQ(t.queue.running(), 1u);

  t.runs[0].slot.reset();
  t.loop.settle();
  EXPECT_EQ(holders(t.runs), std::vector<std::size_t>{1});
  EXPECT_EQ(t.queue.queued(), 0u);
  t.runs[1].slot.reset();
  EXPECT_EQ(t.queue.running(), 0u);
}

// The slot is handed over and the client goes in the same turn: whichever
// the `||` sees first, no slot stays taken.
TEST(RunQueue, HandOverRacingACancelReturnsTheSlot) {
  for (bool gone_first : {true, false}) {
    SCOPED_TRACE(gone_first ? "client gone first" : "slot first");
    ClientMayGo t;
    ASSERT_EQ(t.queue.queued(), 1u);
    if (gone_first) t.client_gone.cancel();
    t.runs[0].slot.reset();
    if (!gone_first) t.client_gone.cancel();
    t.loop.settle();
    EXPECT_TRUE(t.winner);
    EXPECT_EQ(t.queue.running(), 0u);
    EXPECT_EQ(t.queue.queued(), 0u);
    t.loop.spawn(t.queue, t.runs[1]);
    EXPECT_TRUE(t.runs[1].started);
  }
}

// Many acquirers of a few names holding for random short turns: the limits
// hold at every start, each name is served in arrival order, and all finish.
TEST(RunQueue, LimitsHoldUnderChurn) {
  RunQueue queue(limits(3, 2, 1000));
  Loop loop;
  asio::io_context& io = loop.io;
  constexpr int kRuns = 300;
  std::mt19937 random(12345);
  std::map<std::string, std::vector<int>> order;  // per name, the order of starts
  int finished = 0;
  bool within_limits = true;
  auto worker = [&](int id, std::string name, int turns) -> awaitable<void> {
    RunQueue::Slot slot = co_await queue.acquire(name);
    order[name].push_back(id);
    within_limits = within_limits && queue.running() <= 3 && queue.running(name) <= 2;
    for (int i = 0; i < turns; ++i) co_await asio::post(io, use_awaitable);
    ++finished;
  };
  for (int id = 0; id < kRuns; ++id) {
    std::string name(1, static_cast<char>('a' + random() % 4));
    asio::co_spawn(io, worker(id, std::move(name), static_cast<int>(random() % 5)),
                   [](std::exception_ptr e) { EXPECT_FALSE(e); });
  }
  while (finished < kRuns) io.run_one();
  EXPECT_TRUE(within_limits);
  for (const auto& [name, ids] : order) EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << name;
  EXPECT_EQ(queue.running(), 0u);
  EXPECT_EQ(queue.queued(), 0u);
}

// The queue outlives the io_context: destroying the context destroys the
// suspended tasks, which return their slots and leave the queue.
TEST(RunQueue, DestroyingTheContextReturnsEverything) {
  RunQueue queue(limits(1, std::nullopt, 10));
  auto hold_forever = [&queue](std::string name) -> awaitable<void> {
    RunQueue::Slot slot = co_await queue.acquire(std::move(name));
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer never(executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(use_awaitable);
  };
  {
    asio::io_context io;
    for (const char* name : {"a", "b", "c"}) asio::co_spawn(io, hold_forever(name), asio::detached);
    io.poll();
    EXPECT_EQ(queue.running(), 1u);
    EXPECT_EQ(queue.queued(), 2u);
  }
  EXPECT_EQ(queue.running(), 0u);
  EXPECT_EQ(queue.queued(), 0u);
}

}  // namespace
