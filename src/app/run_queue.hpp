// Limits on how many strategies run at once (in the whole server and per
// strategy name) and the FIFO queue of requests waiting for a run slot. Used
// on the one io_context thread, without locks.
//
//   app::RunQueue::Slot slot = co_await queue.acquire(name);  // may wait
//   ... run the strategy; the next waiter starts when `slot` is destroyed ...
//
// acquire() hands out a slot at once when the limits allow, else the request
// waits. When a slot frees, the first waiter in arrival order that its own
// name's limit lets start gets it, so a strategy limited to one run at a time
// does not hold up others queued behind it. The wait can be cancelled per
// operation (Asio cancellation slots), so a request whose client has gone
// leaves the queue without a trace:
//
//   auto won = co_await (queue.acquire(name) || client_gone());
//
// RunQueue::Full is thrown by the call to acquire() itself, before anything is
// awaited, so that it is not swallowed by `||`, which waits for the first
// operation to *succeed*.
//
// Lifetime: the queue must outlive every Slot and every pending acquire().
// Destroy (or finish running) the io_context whose tasks may hold them before
// the queue: destroying that io_context destroys its suspended tasks, which
// returns their slots and removes their waits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace app {

class RunQueue {
  using Counts = std::map<std::string, std::size_t, std::less<>>;

 public:
  struct Limits {
    std::size_t max_running = 256;                // at once in the whole server, at least 1
    std::optional<std::size_t> max_running_each;  // at once per strategy name, at least 1
    std::size_t max_queued = 1024;                // waiting; 0: refuse what cannot start at once
  };

  // Too many requests wait already; the caller answers 503 with Retry-After.
  ERRORS_DEFINE(Full, errors::Error, "RunQueue::Full");

  // The right to run one strategy; giving it up (destruction, reset or
  // assignment) lets the next eligible waiter start.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { reset(); }

    explicit operator bool() const noexcept { return queue_ != nullptr; }
    // The strategy name the slot was taken for ("" when empty).
    std::string_view name() const noexcept;
    void reset() noexcept;

   private:
    friend class RunQueue;
    Slot(RunQueue* queue, Counts::iterator name) noexcept : queue_(queue), name_(name) {}

    RunQueue* queue_ = nullptr;
    Counts::iterator name_;
  };

  // A name's own limit of runs at once, in place of `max_running_each` (above
  // or below it); nullopt: the common one.
  using LimitOfName = std::function<std::optional<std::size_t>(std::string_view name)>;

  explicit RunQueue(Limits limits);
  RunQueue(const RunQueue&) = delete;
  RunQueue& operator=(const RunQueue&) = delete;

  // A slot for a run of `name`: at once when the limits allow, else after
  // waiting in the queue. Throws Full at the call when it would have to wait
  // and `max_queued` requests wait already. A cancelled wait completes with
  // boost::system::system_error (operation_aborted) and leaves the queue.
  boost::asio::awaitable<Slot> acquire(std::string name);
  // A slot at once when the limits allow (as acquire() would give it), else
  // an empty one: the usual case needs no race against the client leaving.
  Slot try_acquire(std::string_view name);

  // Asked whenever a run of a name may start; the order rules stay as above.
  void set_limit_of_name(LimitOfName limit_of_name) { limit_of_name_ = std::move(limit_of_name); }
  // Starts the waiters that the names' limits, as they are now, let start:
  // after those limits changed.
  void start_waiters() noexcept;

  const Limits& limits() const noexcept { return limits_; }
  std::size_t running() const noexcept { return running_; }
  std::size_t running(std::string_view name) const noexcept;
  std::size_t queued() const noexcept { return waiters_.size(); }

 private:
  struct Waiter;

  bool may_start(std::string_view name) const noexcept;
  std::optional<std::size_t> limit_each(std::string_view name) const;
  Slot take(std::string_view name);
  void check_room() const;
  void release(Counts::iterator name) noexcept;
  boost::asio::awaitable<Slot> wait(std::string name);

  Limits limits_;
  LimitOfName limit_of_name_;
  std::size_t running_ = 0;
  Counts running_by_name_;  // only names with a run
  std::list<Waiter*> waiters_;
};

}  // namespace app
