// A counting semaphore for the tasks of one io_context, strictly first come,
// first served: units freed go to the waiters in arrival order, and nobody
// takes units while somebody waits ahead of them. Units are held by an RAII
// object that gives them back however its owner ends. A wait is cancellable
// through Asio's per-operation cancellation (it then leaves the queue):
//
//   base::Semaphore helper(1);
//   base::Semaphore::Units turn = co_await helper.acquire();
//   ... use the helper; the next waiter goes on when `turn` is destroyed ...
//
// Only that io_context's thread may call it. It must outlive every Units and
// every pending acquire().
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <utility>

#include "base/wait/waiter_list.hpp"

namespace base {

class Semaphore {
 public:
  class Units {
   public:
    Units() = default;
    Units(Units&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), count_(std::exchange(other.count_, 0)) {}
    Units& operator=(Units&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
        count_ = std::exchange(other.count_, 0);
      }
      return *this;
    }
    ~Units() { reset(); }

    explicit operator bool() const noexcept { return count_ > 0; }
    std::size_t count() const noexcept { return count_; }
    // Gives the units back now.
    void reset() noexcept;

   private:
    friend class Semaphore;
    Units(Semaphore* owner, std::size_t count) noexcept : owner_(owner), count_(count) {}
    Semaphore* owner_ = nullptr;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t count) : available_(count) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // `count` units at once if they are free and nobody waits; else none.
  Units try_acquire(std::size_t count = 1) noexcept;
  // `count` units, after everyone who waits already. Throws
  // system_error(operation_aborted) when the wait is cancelled.
  boost::asio::awaitable<Units> acquire(std::size_t count = 1);

  std::size_t available() const noexcept { return available_; }
  std::size_t waiting() const noexcept { return waiters_.size(); }

 private:
  void release(std::size_t count) noexcept;

  // Queues for `count` units, which are put in `granted` when handed over.
  template <typename Token>
  auto async_wait_turn(std::size_t count, Units& granted, Token&& token) {
    return boost::asio::async_initiate<Token, wait::WaiterList::Signature>(
        [this, count, &granted](auto handler) {
          waiters_.add(std::move(handler), count,
                       [this, count, &granted] { granted = Units(this, count); });
        },
        token);
  }

  std::size_t available_;
  wait::WaiterList waiters_;
};

}  // namespace base
