// A server-side WebSocket connection (RFC 6455) as a route's block sees it.
//
//   while (auto message = co_await ws.receive()) co_await ws.send(*message);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace http {

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next whole message, or nothing once the connection is closed.
  virtual boost::asio::awaitable<std::optional<std::string>> receive() = 0;
  // Whether the message last received was binary.
  virtual bool last_was_binary() const = 0;
  virtual boost::asio::awaitable<void> send(std::string_view text) = 0;
  virtual boost::asio::awaitable<void> send_binary(std::string_view data) = 0;
  virtual boost::asio::awaitable<void> close() = 0;
  virtual bool is_open() const = 0;
};

}  // namespace http
