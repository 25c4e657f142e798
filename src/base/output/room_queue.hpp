// The writers of an Output waiting for room in its buffer, log writers
// before bulk ones, each kind first come, first served. Used on the event
// loop only: the thread of the tasks that wait. A wait is cancellable per
// operation, as base::Event's is.
#pragma once

#include <boost/asio/async_result.hpp>
#include <cstddef>
#include <utility>

#include "base/output.hpp"
#include "base/wait/waiter_list.hpp"

namespace base::detail {

class RoomQueue {
 public:
  // Queues a wait for `size` bytes of `kind`; `admit` runs when it is let in,
  // just before the wait completes.
  template <typename Token>
  auto async_wait(Output::Kind kind, std::size_t size, wait::WaiterList::OnWake& admit,
                  Token&& token) {
    return boost::asio::async_initiate<Token, wait::WaiterList::Signature>(
        [this, kind, size, &admit](auto handler) {
          of(kind).add(std::move(handler), size, std::move(admit));
        },
        token);
  }

  // Lets in, in order, the waiters that `fits(size, kind)` lets in now. Bulk
  // text never overtakes a log line that still waits.
  template <typename Fits>
  void admit(Fits fits) {
    for (Output::Kind kind : {Output::Kind::kLog, Output::Kind::kBulk}) {
      wait::WaiterList& queue = of(kind);
      while (!queue.empty() && fits(queue.front_weight(), kind)) queue.wake_front();
      if (!queue.empty()) break;
    }
  }

 private:
  wait::WaiterList& of(Output::Kind kind) { return kind == Output::Kind::kLog ? log_ : bulk_; }

  wait::WaiterList log_;
  wait::WaiterList bulk_;
};

}  // namespace base::detail
