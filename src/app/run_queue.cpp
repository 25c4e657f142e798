#include "app/run_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "base/wait/event.hpp"

namespace app {

namespace asio = boost::asio;

namespace {

asio::awaitable<RunQueue::Slot> ready(RunQueue::Slot slot) { co_return std::move(slot); }

}  // namespace

// A request in the queue. It lives in its waiting coroutine's frame; the
// queue only points at it. Handing over a slot takes it out of the queue and
// sets `started`, which ends the wait (also one not begun yet). While the
// task waits, the event holds the task's own handler; it lets go when set,
// when the wait is cancelled, or when the io_context shuts down.
//
// Not a base::Semaphore: the queue is FIFO only among the waiters that their
// own name's limit lets start, so a freed slot may go past the front. A global
// semaphore with one per name would hand a slot to the global front, which
// may then still wait for its name while a later waiter could have run.
struct RunQueue::Waiter {
  explicit Waiter(std::string name) : name(std::move(name)) {}

  std::string name;
  base::Event started;  // set once out of the queue with `slot`
  Slot slot;
  std::list<Waiter*>::iterator position;
};

RunQueue::Slot::Slot(Slot&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)), name_(other.name_) {}

RunQueue::Slot& RunQueue::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    reset();
    queue_ = std::exchange(other.queue_, nullptr);
    name_ = other.name_;
  }
  return *this;
}

std::string_view RunQueue::Slot::name() const noexcept {
  return queue_ ? std::string_view(name_->first) : std::string_view();
}

void RunQueue::Slot::reset() noexcept {
  if (auto* queue = std::exchange(queue_, nullptr)) queue->release(name_);
}

RunQueue::RunQueue(Limits limits) : limits_(limits) {}

std::size_t RunQueue::running(std::string_view name) const noexcept {
  const auto found = running_by_name_.find(name);
  return found == running_by_name_.end() ? 0 : found->second;
}

std::optional<std::size_t> RunQueue::limit_each(std::string_view name) const {
  if (limit_of_name_)
    if (auto own = limit_of_name_(name)) return own;
  return limits_.max_running_each;
}

bool RunQueue::may_start(std::string_view name) const noexcept {
  if (running_ >= limits_.max_running) return false;
  const auto each = limit_each(name);
  return !each || running(name) < *each;
}

RunQueue::Slot RunQueue::take(std::string_view name) {
  auto entry = running_by_name_.find(name);
  if (entry == running_by_name_.end()) entry = running_by_name_.emplace(name, 0).first;
  ++entry->second;
  ++running_;
  return Slot(this, entry);
}

void RunQueue::check_room() const {
  if (waiters_.size() >= limits_.max_queued)
    throw Full("Too many runs waiting to start (" + std::to_string(waiters_.size()) + ")");
}

// Returns the slot and starts the first waiters, in arrival order, that the
// limits now allow (with a per-name limit, not always the first in line).
void RunQueue::release(Counts::iterator name) noexcept {
  --running_;
  if (--name->second == 0) running_by_name_.erase(name);
  start_waiters();
}

void RunQueue::start_waiters() noexcept {
  for (auto it = waiters_.begin(); it != waiters_.end() && running_ < limits_.max_running;) {
    Waiter& waiter = **it;
    if (!may_start(waiter.name)) {
      ++it;
      continue;
    }
    it = waiters_.erase(it);
    waiter.slot = take(waiter.name);
    waiter.started.set();
  }
}

RunQueue::Slot RunQueue::try_acquire(std::string_view name) {
  if (may_start(name)) return take(name);
  return Slot();
}

asio::awaitable<RunQueue::Slot> RunQueue::acquire(std::string name) {
  // Decided at the call, not when first awaited: see the header on `||`.
  // With room under the global limit every waiter is held by its own name's
  // limit, so starting at once overtakes nobody who could start.
  if (Slot slot = try_acquire(name)) return ready(std::move(slot));
  check_room();
  return wait(std::move(name));
}

asio::awaitable<RunQueue::Slot> RunQueue::wait(std::string name) {
  if (may_start(name)) co_return take(name);
  check_room();
  Waiter waiter(std::move(name));
  waiter.position = waiters_.insert(waiters_.end(), &waiter);
  // Leave the queue on every way out: cancelled, failed, or frame destroyed.
  struct Leave {
    RunQueue& queue;
    Waiter& waiter;
    ~Leave() {
      if (!waiter.started.is_set()) queue.waiters_.erase(waiter.position);
    }
  } leave{*this, waiter};
  auto [ec] = co_await waiter.started.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!waiter.slot) throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
  co_return std::move(waiter.slot);
}

}  // namespace app
