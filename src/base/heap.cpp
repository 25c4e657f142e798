#include "base/heap.hpp"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/wait/worker.hpp"

namespace base {

namespace {

boost::asio::awaitable<void> trim_periodically(std::chrono::steady_clock::duration period) {
  static Worker& trimmer = *new Worker;  // lives to the process's end, as the loop
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_await trimmer.run([] { ::malloc_trim(0); });
  }
}

}  // namespace

void trim_heap_every(const boost::asio::any_io_executor& executor,
                     std::chrono::steady_clock::duration period) {
  boost::asio::co_spawn(executor, trim_periodically(period), boost::asio::detached);
}

}  // namespace base
