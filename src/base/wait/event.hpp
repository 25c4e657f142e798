// An event that tasks of one io_context wait for: set() wakes every waiter,
// and waits begun while it is set complete at once, until reset(). A wait is
// cancellable through Asio's per-operation cancellation, so it can race
// another operation:
//
//   base::Event ended;
//   auto set = ended.async_wait(asio::as_tuple(asio::use_awaitable));
//   co_await (std::move(set) || client_gone());   // elsewhere: ended.set();
//
// In a race, wait with as_tuple as above rather than wait(): the loser is
// cancelled, and wait() would throw for it, which costs a walk of the stack
// (and keeps the unwinding tables resident) on every race.
//
// Only that io_context's thread may call it; another thread posts a set().
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/wait/waiter_list.hpp"

namespace base {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool is_set() const noexcept { return set_; }
  // Wakes every waiter; later waits complete at once until reset().
  void set() {
    set_ = true;
    waiters_.wake_all();
  }
  void reset() noexcept { set_ = false; }

  // Completes with success once the event is set, or operation_aborted when cancelled.
  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, wait::WaiterList::Signature>(
        [this](auto handler) {
          if (set_) {
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, [handler = std::move(handler)]() mutable {
              std::move(handler)(boost::system::error_code());
            });
          } else {
            waiters_.add(std::move(handler));
          }
        },
        token);
  }
  // The same for coroutines: throws system_error(operation_aborted) when cancelled.
  boost::asio::awaitable<void> wait();

  std::size_t waiting() const noexcept { return waiters_.size(); }

 private:
  bool set_ = false;
  wait::WaiterList waiters_;
};

}  // namespace base
