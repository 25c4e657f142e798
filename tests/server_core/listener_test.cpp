#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>

#include "server_core/detail/server_state.hpp"

namespace {

using boost::asio::ip::tcp;

// A non-blocking connect to 127.0.0.1:port, under way or made.
int start_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int done = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  EXPECT_TRUE(done == 0 || errno == EINPROGRESS);
  return fd;
}

// The connect's outcome once it has one within `timeout_ms`: 0 made, an errno
// failed, -1 still under way.
int connect_outcome(int fd, int timeout_ms) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return -1;
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  return error;
}

// A listener that refuses handshakes keeps the connections of its backlog,
// which can still be accepted, and ignores new ones: their connect is still
// under way when the listener closes, and then refused (when the SYN comes
// again), never made and reset.
TEST(Listener, RefusingHandshakesKeepsTheBacklogAndLetsNoneJoinIt) {
  boost::asio::io_context io;
  http::detail::Listener listener(io);
  auto& acceptor = listener.acceptor;
  acceptor.open(tcp::v4());
  acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  acceptor.listen(16);
  acceptor.non_blocking(true);
  const int port = acceptor.local_endpoint().port();

  int queued = start_connect(port);
  ASSERT_EQ(connect_outcome(queued, 5000), 0);
  ASSERT_TRUE(http::detail::refuse_handshakes(listener));
  int late = start_connect(port);

  tcp::socket accepted(io);
  acceptor.accept(accepted);  // the one made before
  boost::system::error_code ec;
  tcp::socket none(io);
  acceptor.accept(none, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block) << "a connection joined the backlog";
  EXPECT_EQ(connect_outcome(late, 0), -1);

  acceptor.close();
  // The SYN goes again after a second (the first retransmission timeout).
  EXPECT_EQ(connect_outcome(late, 10000), ECONNREFUSED);
  ::close(late);
  ::close(queued);
}

}  // namespace
