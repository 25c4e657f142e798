// A thread for blocking work (files, a database, long computations), so that
// the event loop never waits for it: run() hands a function to the thread and
// the calling coroutine resumes on its own executor with the result, or with
// the exception the function threw. Functions run one at a time, in the order
// they were handed over.
//
//   base::Worker disk;
//   std::string text = co_await disk.run([path] { return base::read_file(path); });
//
// The function runs on the worker's thread: it must not touch the loop's data
// (copy what it needs in, return what the loop needs). Destroying the worker
// waits for the function running, if any, and drops the ones not started.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace base {

class Worker {
 public:
  Worker() : Worker(SignalsBlocked()) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    pool_.stop();
    pool_.join();
  }

  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F function) {
    using Result = std::invoke_result_t<F&>;
    return boost::asio::co_spawn(
        pool_.get_executor(),
        [function = std::move(function)]() mutable -> boost::asio::awaitable<Result> {
          co_return function();
        },
        boost::asio::use_awaitable);
  }

 private:
  // Held while the pool starts its thread, which keeps the mask: signals are
  // the loop's. A thread that took them would be woken for every child's
  // SIGCHLD while the loop blocks signals to start a child.
  struct SignalsBlocked {
    SignalsBlocked() {
      sigset_t all;
      ::sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    }
    ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    sigset_t previous;
  };
  explicit Worker(const SignalsBlocked&) : pool_(1) {}

  boost::asio::thread_pool pool_;
};

}  // namespace base
