// The queue of suspended operations behind base::Event and base::Semaphore:
// each waiter is a completion handler that is completed (posted to its own
// executor) when woken, or with operation_aborted when its cancellation slot
// fires. Used on one thread, without locks: the thread of the executors whose
// tasks wait. A waiter keeps its executor's io_context running, as a timer's
// wait does.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <utility>

namespace base::wait {

class WaiterList {
 public:
  using Signature = void(boost::system::error_code);
  using Handler = boost::asio::any_completion_handler<Signature>;
  // Called when a waiter is woken, before its handler is posted.
  using OnWake = std::function<void()>;

  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;
  // Pending waiters are destroyed without being completed (as an io_context
  // destroys the operations it still holds).
  ~WaiterList() { clear(); }

  // Queues `handler` at the back. `on_wake` runs when it is woken (not when it
  // is cancelled); `weight` is the caller's own figure for it (see front_weight()).
  template <typename H>
  void add(H&& handler, std::size_t weight = 0, OnWake on_wake = {}) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    auto at = nodes_.insert(nodes_.end(), Node{Handler(std::forward<H>(handler)), slot,
                                               std::move(work), weight, std::move(on_wake)});
    if (slot.is_connected()) {
      slot.template emplace<Cancel>(Cancel{this, at});
    }
  }

  bool empty() const noexcept { return nodes_.empty(); }
  std::size_t size() const noexcept { return nodes_.size(); }
  std::size_t front_weight() const noexcept { return nodes_.front().weight; }

  // Wakes the first waiter with success.
  void wake_front() { complete(nodes_.begin(), {}); }
  // Wakes every waiter queued now, in order, with `ec`.
  void wake_all(boost::system::error_code ec = {}) {
    std::list<Node> woken;
    woken.splice(woken.end(), nodes_);
    while (!woken.empty()) complete_in(woken, woken.begin(), ec);
  }
  void clear() noexcept {
    std::list<Node> dropped;
    dropped.splice(dropped.end(), nodes_);
    for (Node& node : dropped)
      if (node.slot.is_connected()) node.slot.clear();
  }

 private:
  struct Node {
    Handler handler;
    boost::asio::cancellation_slot slot;
    boost::asio::any_io_executor work;  // keeps the waiter's context running
    std::size_t weight;
    OnWake on_wake;
  };

  struct Cancel {
    WaiterList* list;
    std::list<Node>::iterator at;
    void operator()(boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      list->complete(at, boost::asio::error::operation_aborted);
    }
  };

  void complete(std::list<Node>::iterator at, boost::system::error_code ec) {
    complete_in(nodes_, at, ec);
  }

  // Takes the node out, then posts its handler, so that nothing it does can
  // reach this list while it is being changed.
  static void complete_in(std::list<Node>& from, std::list<Node>::iterator at,
                          boost::system::error_code ec) {
    Node node = std::move(*at);
    from.erase(at);
    // Clearing the slot destroys the Cancel that may be running this very
    // call; nothing of it is used after this line.
    if (node.slot.is_connected()) node.slot.clear();
    if (!ec && node.on_wake) node.on_wake();
    boost::asio::post(
        node.work, [handler = std::move(node.handler), ec]() mutable { std::move(handler)(ec); });
  }

  std::list<Node> nodes_;
};

}  // namespace base::wait
