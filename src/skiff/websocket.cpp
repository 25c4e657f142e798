/*
 * Dispatches WebSocket requests: patterns sit in a radix tree under a "/ws" prefix, a request that
 * matches one and asks for the upgrade runs that route's block, and other requests go to the next
 * handler.
 */
#include "skiff/websocket.hpp"

#include "base/ascii.hpp"
#include "server_core/context.hpp"
#include "skiff/ext/context.hpp"

namespace skiff {

WebSocketHandler WebSocketHandler::INSTANCE;

boost::asio::awaitable<void> WebSocket::call(http::Context& ctx) const {
  // The lambda holds its own copy of the block but only a reference to ctx, so ctx must stay alive
  // while the block runs.
  auto block = block_;
  co_await ctx.accept_websocket([block, &ctx](http::WebSocket& ws) -> boost::asio::awaitable<void> {
    co_await block(ws, ctx);
  });
}

// The prefix must equal the one in add_route: "/echo" is stored and sought as "/ws/echo".
radix::Result<WebSocket> WebSocketHandler::lookup_ws_route(std::string_view path) const {
  return ws_route_tree_.find("/ws" + std::string(path));
}

void WebSocketHandler::add_route(const std::string& path, WebSocket::Block block) {
  ws_route_tree_.add("/ws" + path, WebSocket(path, std::move(block)));
}

bool WebSocketHandler::websocket_upgrade_request(const http::Context& ctx) {
  auto upgrade = ctx.request.header("Upgrade");
  if (!upgrade || !base::iequals(*upgrade, "websocket")) return false;
  return ctx.request.includes_word("Connection", "Upgrade");
}

boost::asio::awaitable<void> WebSocketHandler::call(http::Context& ctx) {
  if (!ws_route_found(ctx) || !websocket_upgrade_request(ctx)) {
    co_await call_next(ctx);
    co_return;
  }
  auto lookup = ws_route_lookup(ctx);
  co_await lookup.payload().call(ctx);
}

}  // namespace skiff
