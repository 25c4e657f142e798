// Waits on a plain connection's socket beyond Beast's reads and writes: a
// file sent with sendfile(2) as the socket drains, and the client's departure.
// Included only by the connection code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace http::detail {

// Sends `length` bytes of `fd` from `offset` with sendfile(2), waiting for the
// socket to drain within `timeout` whenever it is full. Throws
// ClientDisconnected when the socket fails or the wait times out.
boost::asio::awaitable<void> send_file(boost::asio::ip::tcp::socket& socket, int fd,
                                       std::uint64_t offset, std::uint64_t length,
                                       std::chrono::milliseconds timeout);

// Sends what the socket takes of `pieces` now, without waiting: the bytes
// sent, 0 when it has no room. Throws ClientDisconnected when it fails.
std::size_t send_now(boost::asio::ip::tcp::socket& socket,
                     std::span<const boost::asio::const_buffer> pieces);

// Completes once the client has closed or reset the connection; `buffered`
// says the connection holds bytes it read but has not used yet.
boost::asio::awaitable<void> client_gone(boost::asio::ip::tcp::socket& socket, bool buffered);

}  // namespace http::detail
