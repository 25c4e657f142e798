// The queue of suspended operations behind base::Event and base::Semaphore:
// each waiter is a completion handler that is completed (posted to its own
// executor) when woken, or with operation_aborted when its cancellation slot
// fires. Used on one thread, without locks: the thread of the executors whose
// tasks wait. A waiter keeps its executor's io_context running, as a timer's
// wait does, and is destroyed with that context's pending operations when the
// context shuts down, as a timer's wait is, wherever the list lives.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace base::wait {

class WaiterList;

namespace detail {

// Per execution context: the lists that hold waiters of its tasks. When the
// context shuts down it destroys those waiters, as its timers' service does
// with theirs; else a task waiting on a list that outlives the context would
// be destroyed after the context (or never, if the list is in its own frame).
class WaiterRegistry : public boost::asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline boost::asio::execution_context::id id;

  explicit WaiterRegistry(boost::asio::execution_context& context) : service(context) {}

  void enter(WaiterList* list) { ++lists_[list]; }
  void leave(WaiterList* list) {
    auto found = lists_.find(list);
    if (found != lists_.end() && --found->second == 0) lists_.erase(found);
  }

 private:
  void shutdown() override;

  std::unordered_map<WaiterList*, std::size_t> lists_;  // waiters of this context in each
};

}  // namespace detail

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
    auto& registry = boost::asio::use_service<detail::WaiterRegistry>(
        boost::asio::query(work, boost::asio::execution::context));
    auto at =
        nodes_.insert(nodes_.end(), Node{Handler(std::forward<H>(handler)), slot, std::move(work),
                                         &registry, weight, std::move(on_wake)});
    registry.enter(this);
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
    for (std::size_t queued = nodes_.size(); queued > 0 && !nodes_.empty(); --queued)
      complete(nodes_.begin(), ec);
  }
  void clear() noexcept {
    std::list<Node> dropped;
    dropped.splice(dropped.end(), nodes_);
    for (Node& node : dropped) forget(node);
  }

 private:
  friend class detail::WaiterRegistry;

  struct Node {
    Handler handler;
    boost::asio::cancellation_slot slot;
    boost::asio::any_io_executor work;  // keeps the waiter's context running
    detail::WaiterRegistry* registry;   // of that context; null once it has let go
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

  // Unhooks a node that leaves the list.
  void forget(Node& node) noexcept {
    if (node.slot.is_connected()) node.slot.clear();
    if (node.registry) node.registry->leave(this);
    node.registry = nullptr;
  }

  // Takes the node out, then posts its handler, so that nothing it does can
  // reach this list while it is being changed.
  void complete(std::list<Node>::iterator at, boost::system::error_code ec) {
    Node node = std::move(*at);
    nodes_.erase(at);
    // Clearing the slot destroys the Cancel that may be running this very
    // call; nothing of it is used after this line.
    forget(node);
    if (!ec && node.on_wake) node.on_wake();
    boost::asio::post(
        node.work, [handler = std::move(node.handler), ec]() mutable { std::move(handler)(ec); });
  }

  // Destroys the waiters of a context that shuts down. Destroying a handler
  // may destroy its task, and with it other lists or waiters: the nodes are
  // out of this list and of the registry before that starts.
  void drop_waiters_of(detail::WaiterRegistry* registry) noexcept {
    std::list<Node> dropped;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      auto next = std::next(it);
      if (it->registry == registry) dropped.splice(dropped.end(), nodes_, it);
      it = next;
    }
    for (Node& node : dropped) {
      node.registry = nullptr;
      forget(node);
    }
  }

  std::list<Node> nodes_;
};

namespace detail {

inline void WaiterRegistry::shutdown() {
  while (!lists_.empty()) {
    WaiterList* list = lists_.begin()->first;
    lists_.erase(lists_.begin());
    list->drop_waiters_of(this);
  }
}

}  // namespace detail

}  // namespace base::wait
