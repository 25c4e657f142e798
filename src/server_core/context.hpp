// One HTTP exchange as the handler chain sees it: the request, the response,
// and a slot where the framework keeps its own per-request data.
#pragma once

#include <functional>
#include <memory>

#include "server_core/request.hpp"
#include "server_core/response.hpp"

namespace http {

class WebSocket;
class Context;

namespace detail {
// What a connection offers for taking itself over (a WebSocket upgrade) and
// for watching its client while a request waits.
class Upgrader {
 public:
  virtual ~Upgrader() = default;
  virtual boost::asio::awaitable<void> accept_websocket(
      Context& ctx, std::function<boost::asio::awaitable<void>(WebSocket&)> on_open) = 0;
  virtual boost::asio::awaitable<void> client_gone() = 0;
};
}  // namespace detail

// Per-request data of layers above the core; destroyed with the context.
class Extension {
 public:
  virtual ~Extension() = default;
};

class Context {
 public:
  Context(Request request, Response response, detail::Upgrader* upgrader = nullptr)
      : request(std::move(request)), response(std::move(response)), upgrader_(upgrader) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request request;
  Response response;
  std::unique_ptr<Extension> extension;

  // Completes the RFC 6455 opening handshake (426 for a wrong version, 400 without a
  // key), then calls `on_open` with the connection and serves it until it closes.
  boost::asio::awaitable<void> accept_websocket(
      std::function<boost::asio::awaitable<void>(WebSocket&)> on_open);

  // Completes once the client has closed or reset the connection; never while
  // it stays connected. Supports per-operation cancellation, so a handler can
  // race it against a wait: `co_await (wait() || ctx.client_gone())`. A client
  // that half-closes after sending its request counts as gone.
  boost::asio::awaitable<void> client_gone();

 private:
  detail::Upgrader* upgrader_;
};

}  // namespace http
