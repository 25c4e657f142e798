// One accepted connection's task, from its first byte (or TLS handshake) to
// its end: the listener spawns one per connection. Included only by the core.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "server_core/server.hpp"

namespace http::detail {

boost::asio::awaitable<void> serve_plain(std::shared_ptr<Server::Impl> self,
                                         boost::asio::ip::tcp::socket socket);
boost::asio::awaitable<void> serve_tls(std::shared_ptr<Server::Impl> self,
                                       boost::asio::ip::tcp::socket socket,
                                       boost::asio::ssl::context& tls);

}  // namespace http::detail
