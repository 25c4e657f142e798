// The WebSocket side of a connection: handshake checks, Beast's accept and the
// message loop. Included only by the connection code.
#pragma once

#include <functional>

#include "server_core/context.hpp"
#include "server_core/detail/beast.hpp"
#include "server_core/websocket.hpp"

namespace http::detail {

// Carries a WebSocket conversation over a stream that an HTTP exchange has been using.
// serve_websocket vets the upgrade request and answers a refusal through ctx.response; once the
// accept succeeds it hands a BeastWebSocket to the callback, then keeps reading until the socket
// closes or a read fails. The adapter holds the stream by reference, so the stream must outlive
// it.
template <class Stream>
class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(Stream& stream) : ws_(stream) {}
  boost::beast::websocket::stream<Stream&>& stream() { return ws_; }

  boost::asio::awaitable<std::optional<std::string>> receive() override {
    boost::beast::flat_buffer buffer;
    // One read completes with a whole message, however many frames carried it. A close frame, a
    // timeout and a broken connection all arrive as an error and become nullopt, which leaves
    // binary_ as the last good message set it.
    auto [ec, n] = co_await ws_.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    binary_ = ws_.got_binary();
    co_return boost::beast::buffers_to_string(buffer.data());
  }
  bool last_was_binary() const override { return binary_; }
  boost::asio::awaitable<void> send(std::string_view text) override {
    // The message type is a stream setting that persists between writes, so each send sets it
    // again: text after send_binary() would otherwise go out as binary.
    ws_.text(true);
    co_await ws_.async_write(boost::asio::buffer(text.data(), text.size()),
                             boost::asio::use_awaitable);
  }
  boost::asio::awaitable<void> send_binary(std::string_view data) override {
    ws_.binary(true);
    co_await ws_.async_write(boost::asio::buffer(data.data(), data.size()),
                             boost::asio::use_awaitable);
  }
  boost::asio::awaitable<void> close() override {
    if (!ws_.is_open()) co_return;
    co_await ws_.async_close(boost::beast::websocket::close_code::normal,
                             boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  bool is_open() const override { return ws_.is_open(); }

 private:
  boost::beast::websocket::stream<Stream&> ws_;
  bool binary_ = false;
};

// Checks the handshake request, answers 426 or 400 when it is unfit, otherwise
// completes the handshake, runs `on_open` and serves the connection until it closes.
template <class Stream, class Request>
boost::asio::awaitable<void> serve_websocket(
    Stream& stream, const Request& req, Context& ctx,
    std::function<boost::asio::awaitable<void>(WebSocket&)> on_open) {
  namespace beast = boost::beast;
  namespace websocket = boost::beast::websocket;
  if (req[beast::http::field::sec_websocket_version] != "13") {
    ctx.response.set_status_code(426);
    ctx.response.set_header("Sec-WebSocket-Version", "13");
    co_await ctx.response.close();
    co_return;
  }
  if (req[beast::http::field::sec_websocket_key].empty() || !websocket::is_upgrade(req)) {
    co_await ctx.response.respond_with_status(400);
    co_return;
  }
  ctx.response.set_upgraded();
  // The websocket stream gets its own timeouts below; a deadline still armed on the lowest layer
  // would cut the connection under it.
  beast::get_lowest_layer(stream).expires_never();
  BeastWebSocket<Stream> ws(stream);
  ws.stream().set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.stream().set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(beast::http::field::server); }));
  auto [ec] = co_await ws.stream().async_accept(req, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return;
  // ws lives in this frame, so a reference kept by on_open stays valid while the loop below runs.
  // The loop discards messages, but its reads let Beast answer pings and notice the close.
  co_await on_open(ws);
  // Serve what the block left open until the peer closes.
  while (ws.is_open())
    if (!co_await ws.receive()) break;
}

}  // namespace http::detail
