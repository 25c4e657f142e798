#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/wait/event.hpp"
#include "base/wait/semaphore.hpp"

namespace base {

namespace asio = boost::asio;

asio::awaitable<void> Event::wait() {
  auto [ec] = co_await async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

void Semaphore::Units::reset() noexcept {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->release(std::exchange(count_, 0));
}

Semaphore::Units Semaphore::try_acquire(std::size_t count) noexcept {
  if (!waiters_.empty() || available_ < count) return Units();
  available_ -= count;
  return Units(this, count);
}

asio::awaitable<Semaphore::Units> Semaphore::acquire(std::size_t count) {
  if (Units units = try_acquire(count)) co_return units;
  // Held in this frame while waiting, so that units handed over are given
  // back even if the frame is destroyed before it resumes.
  Units granted;
  auto [ec] = co_await async_wait_turn(count, granted, asio::as_tuple(asio::use_awaitable));
  if (!granted) throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
  co_return granted;
}

// Hands the units to the waiters in order, as far as they go.
void Semaphore::release(std::size_t count) noexcept {
  available_ += count;
  while (!waiters_.empty() && waiters_.front_weight() <= available_) {
    available_ -= waiters_.front_weight();
    waiters_.wake_front();
  }
}

}  // namespace base
