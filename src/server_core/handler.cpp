#include "server_core/handler.hpp"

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

}  // namespace http
