#include "server_core/handler.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/errors.hpp"
#include "server_core/context.hpp"

namespace http {

boost::asio::awaitable<void> Handler::call_next(Context& ctx) {
  if (next_) {
    co_await next_->call(ctx);
  } else if (next_callback_) {
    co_await next_callback_(ctx);
  } else {
    co_await ctx.response.respond_with_status(404);
  }
}

boost::asio::awaitable<void> Context::accept_websocket(
    std::function<boost::asio::awaitable<void>(WebSocket&)> on_open) {
  if (!upgrader_) throw errors::IOError("This connection cannot be upgraded");
  co_await upgrader_->accept_websocket(*this, std::move(on_open));
}

boost::asio::awaitable<void> Context::client_gone() {
  if (upgrader_) {
    co_await upgrader_->client_gone();
    co_return;
  }
  // No connection behind this exchange: its client never goes.
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  co_await never.async_wait(boost::asio::use_awaitable);
}

}  // namespace http
