#include "server_core/handler.hpp"

#include "base/errors.hpp"
#include "base/wait/event.hpp"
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
  // No connection behind this exchange: its client never goes. The event is
  // never set; it outlives every wait on it (an event in this frame would
  // hold the frame's own handler), and a wait cancelled by `||` leaves it.
  thread_local base::Event never;
  co_await never.wait();
}

}  // namespace http
