#include "base/wait/event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/wait/semaphore.hpp"
#include "base/wait/worker.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Spawns `body` (a lambda returning an awaitable), kept alive in the task's
// own frame: a coroutine lambda's captures live in the lambda object, not in
// the coroutine frame.
template <typename Body>
void spawn(asio::io_context& io, Body body) {
  asio::co_spawn(
      io, [](Body body) -> asio::awaitable<void> { co_await body(); }(std::move(body)),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
}

// Runs what is ready now (an io_context that ran out of work must be restarted).
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(Event, SetWakesEveryWaiterAndStaysSetUntilReset) {
  asio::io_context io;
  base::Event event;
  std::vector<int> woken;
  for (int i = 0; i < 3; ++i)
    spawn(io, [&, i]() -> asio::awaitable<void> {
      co_await event.wait();
      woken.push_back(i);
    });
  settle(io);
  EXPECT_TRUE(woken.empty());
  EXPECT_EQ(event.waiting(), 3u);
  event.set();
  settle(io);
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));

  // Set: a new wait completes at once; after reset it waits again.
  spawn(io, [&]() -> asio::awaitable<void> {
    co_await event.wait();
    woken.push_back(3);
  });
  settle(io);
  EXPECT_EQ(woken.size(), 4u);
  event.reset();
  spawn(io, [&]() -> asio::awaitable<void> {
    co_await event.wait();
    woken.push_back(4);
  });
  settle(io);
  EXPECT_EQ(woken.size(), 4u);
  event.set();
  settle(io);
  EXPECT_EQ(woken.size(), 5u);
}

TEST(Event, CancelledWaitLeavesAndOthersStillWake) {
  asio::io_context io;
  base::Event event, stop;
  std::vector<std::string> seen;
  spawn(io, [&]() -> asio::awaitable<void> {
    auto which = co_await (event.wait() || stop.wait());
    seen.push_back(which.index() == 0 ? "event" : "stop");
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    co_await event.wait();
    seen.push_back("plain");
  });
  settle(io);
  EXPECT_EQ(event.waiting(), 2u);
  stop.set();
  settle(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"stop"}));
  EXPECT_EQ(event.waiting(), 1u);
  event.set();
  settle(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"stop", "plain"}));
}

TEST(Event, WaitKeepsTheLoopRunningUntilSetFromAnotherThread) {
  asio::io_context io;
  base::Event event;
  bool woken = false;
  spawn(io, [&]() -> asio::awaitable<void> {
    co_await event.wait();
    woken = true;
  });
  std::thread other([&] { asio::post(io, [&] { event.set(); }); });
  io.run();  // returns only once the waiter has been woken
  other.join();
  EXPECT_TRUE(woken);
}

// A task waiting on a list that outlives its io_context is destroyed with the
// context, as one waiting on a timer would be; so is one waiting on an event in
// its own frame, which nothing but that event holds.
TEST(Event, WaitersAreDestroyedWithTheirContext) {
  base::Event outlives;
  base::Semaphore taken(1);
  base::Semaphore::Units first = taken.try_acquire();
  auto alive = std::make_shared<int>(0);
  {
    asio::io_context io;
    spawn(io, [&outlives, held = alive]() -> asio::awaitable<void> { co_await outlives.wait(); });
    spawn(io, [&taken, held = alive]() -> asio::awaitable<void> {
      auto units = co_await taken.acquire();
    });
    spawn(io, [held = alive]() -> asio::awaitable<void> {
      base::Event own;
      co_await own.wait();
    });
    settle(io);
    EXPECT_EQ(alive.use_count(), 4);
    EXPECT_EQ(outlives.waiting(), 1u);
    EXPECT_EQ(taken.waiting(), 1u);
  }
  EXPECT_EQ(alive.use_count(), 1) << "a waiting task outlived its context";
  EXPECT_EQ(outlives.waiting(), 0u);
  EXPECT_EQ(taken.waiting(), 0u);
  first.reset();
  EXPECT_EQ(taken.available(), 1u);
}

TEST(Semaphore, HandsUnitsOutFirstComeFirstServed) {
  asio::io_context io;
  base::Semaphore sem(2);
  std::vector<std::string> order;
  std::vector<base::Semaphore::Units> held;
  auto take = [&sem, &order, &held](std::string name, std::size_t count) {
    return [](base::Semaphore& sem, std::vector<std::string>& order,
              std::vector<base::Semaphore::Units>& held, std::string name,
              std::size_t count) -> asio::awaitable<void> {
      base::Semaphore::Units units = co_await sem.acquire(count);
      order.push_back(name);
      held.push_back(std::move(units));
    }(sem, order, held, std::move(name), count);
  };
  spawn(io, [&] { return take("a2", 2); });
  spawn(io, [&] { return take("b2", 2); });
  spawn(io, [&] { return take("c1", 1); });  // fits once b2 has its two, not before
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"a2"}));
  EXPECT_FALSE(sem.try_acquire()) << "a later taker overtook the queue";
  held.clear();  // a2 gives back two: b2 takes both, c1 keeps waiting
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"a2", "b2"}));
  EXPECT_EQ(sem.waiting(), 1u);
  held.clear();
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"a2", "b2", "c1"}));
  held.clear();
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, CancelledWaitLeavesTheQueue) {
  asio::io_context io;
  base::Semaphore sem(1);
  base::Semaphore::Units first = sem.try_acquire();
  ASSERT_TRUE(first);
  base::Event give_up;
  std::vector<std::string> seen;
  spawn(io, [&]() -> asio::awaitable<void> {
    auto result = co_await (sem.acquire() || give_up.wait());
    seen.push_back(result.index() == 0 ? "units" : "gave up");
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    auto units = co_await sem.acquire();
    seen.push_back("second");
  });
  settle(io);
  give_up.set();
  settle(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"gave up"}));
  first.reset();
  settle(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"gave up", "second"}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, UnitsHandedToADestroyedWaitComeBack) {
  base::Semaphore sem(1);
  {
    asio::io_context io;
    base::Semaphore::Units first = sem.try_acquire();
    spawn(io, [&]() -> asio::awaitable<void> { auto units = co_await sem.acquire(); });
    settle(io);
    first.reset();  // handed to the waiter, which never resumes
    EXPECT_EQ(sem.available(), 0u);
  }  // the io_context destroys the suspended task
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Worker, RunsOffTheLoopAndReturnsResultsAndErrors) {
  asio::io_context io;
  base::Worker worker;
  const auto loop_thread = std::this_thread::get_id();
  std::promise<void> loop_went_on;
  std::vector<std::string> seen;
  spawn(io, [&]() -> asio::awaitable<void> {
    // The function blocks until the loop has run another task: the loop is free meanwhile.
    std::thread::id ran_on = co_await worker.run([&] {
      loop_went_on.get_future().wait();
      return std::this_thread::get_id();
    });
    EXPECT_NE(ran_on, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    seen.push_back("result");
    try {
      co_await worker.run([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      seen.push_back(e.what());
    }
    co_await worker.run([] {});
    seen.push_back("void");
  });
  asio::post(io, [&] { loop_went_on.set_value(); });
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"result", "disk gone", "void"}));
}

}  // namespace
