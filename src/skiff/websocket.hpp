// WebSocket routes: a path pattern bound to a block that serves the connection.
//
//   skiff::ws("/echo", [](http::WebSocket& ws, http::Context&) -> boost::asio::awaitable<void> {
//     while (auto m = co_await ws.receive()) co_await ws.send(*m);
//   });
#pragma once

#include <functional>

#include "radix/tree.hpp"
#include "server_core/handler.hpp"
#include "server_core/websocket.hpp"

namespace skiff {

class WebSocket {
 public:
  using Block = std::function<boost::asio::awaitable<void>(http::WebSocket&, http::Context&)>;
  WebSocket(std::string path, Block block) : path_(std::move(path)), block_(std::move(block)) {}

  // Runs the upgrade (426/400 for unfit requests) and then the block.
  boost::asio::awaitable<void> call(http::Context& ctx) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Block block_;
};

class WebSocketHandler : public http::Handler {
 public:
  static WebSocketHandler INSTANCE;

  boost::asio::awaitable<void> call(http::Context& ctx) override;
  radix::Result<WebSocket> lookup_ws_route(std::string_view path) const;
  void add_route(const std::string& path, WebSocket::Block block);
  static bool websocket_upgrade_request(const http::Context& ctx);

 private:
  radix::Tree<WebSocket> ws_route_tree_;
};

}  // namespace skiff
