/*
 * Pushes file ranges and memory buffers into a socket with direct system calls, and watches for
 * the peer going away; Asio serves only to wait. send_file suspends whenever the socket is full
 * and goes on until the range is sent, while send_now tries once and leaves the remainder to its
 * caller. Write failures surface as ClientDisconnected.
 */
#include "server_core/detail/socket_waits.hpp"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/file_io.hpp"
#include "server_core/errors.hpp"

namespace http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<void> send_file(tcp::socket& socket, int fd, std::uint64_t offset,
                                std::uint64_t length, std::chrono::milliseconds timeout) {
  // On a blocking descriptor sendfile would stall the thread instead of failing with EAGAIN.
  socket.native_non_blocking(true);
  auto pos = static_cast<off_t>(offset);
  while (length > 0) {
    // sendfile advances pos itself, so only length is counted down here. At most 1 MiB goes per
    // call: 2.5 MiB takes at least three.
    ssize_t sent =
        ::sendfile(socket.native_handle(), fd, &pos, std::min<std::uint64_t>(length, 1 << 20));
    if (sent > 0) {
      length -= static_cast<std::uint64_t>(sent);
      continue;
    }
    // Zero with length still left means the file ended before the requested range did.
    if (sent == 0) base::throw_unexpected_end_of_file();
    if (errno == EINTR) continue;
    if (errno != EAGAIN)
      throw ClientDisconnected(std::string("Error writing to socket: ") + std::strerror(errno));
    // Wait until the socket drains, bounded by the write timeout.
    asio::steady_timer timer(socket.get_executor());
    // Each wait gets a new timer, so the timeout bounds one stall, not the whole transfer. Expiry
    // cancels the socket, which ends the wait below with an error.
    timer.expires_after(timeout);
    timer.async_wait([&socket](boost::system::error_code ec) {
      if (!ec) socket.cancel();
    });
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kUse);
    timer.cancel();
    if (ec) throw ClientDisconnected("Error writing to socket: " + ec.message());
  }
}

std::size_t send_now(tcp::socket& socket, std::span<const asio::const_buffer> pieces) {
  constexpr std::size_t kMostPieces = 8;
  iovec vectors[kMostPieces];
  // Pieces past the eighth are neither sent nor counted in the result.
  const std::size_t count = std::min(pieces.size(), kMostPieces);
  for (std::size_t i = 0; i < count; ++i)
    vectors[i] = {const_cast<void*>(pieces[i].data()), pieces[i].size()};
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL makes a broken pipe an EPIPE error instead of a SIGPIPE.
    const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    throw ClientDisconnected(std::string("Error writing to socket: ") + std::strerror(errno));
  }
}

// Readable with nothing to read means the client closed; readable with bytes
// waiting (a pipelined request, a TLS alert) says nothing, so then the socket
// is polled for the peer's shutdown (POLLRDHUP) once a second instead.
asio::awaitable<void> client_gone(tcp::socket& socket, bool buffered) {
  const auto hung_up = [&] {
    pollfd state{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&state, 1, 0) < 0) return false;
    if (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char byte;
    // Peeking leaves the byte for the real reader.
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  };
  if (!buffered) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kUse);
    // A cancelled wait does not mean the client left, so it must not return normally.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec || hung_up()) co_return;
  }
  // With unread bytes pending, another wait_read would complete at once and spin, hence the timer.
  asio::steady_timer tick(socket.get_executor());
  for (;;) {
    if (hung_up()) co_return;
    tick.expires_after(std::chrono::seconds(1));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

}  // namespace http::detail
