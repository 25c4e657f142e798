#include "server_core/detail/server_state.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

#include "base/errors.hpp"
#include "server_core/detail/session.hpp"
#include "server_core/errors.hpp"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Connections taken from the backlog at once after one that was awaited.
constexpr int kAcceptsPerTurn = 127;

// Keeps the descriptor from being inherited by a program this process executes. A failure is
// ignored.
void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string address_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  // An IPv6 address has colons of its own, so brackets set the port apart: "[::1]:80".
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

void Server::Impl::add_listener(const std::string& host, int port, asio::ssl::context* tls) {
  if (closed) throw errors::Error("Can't add socket to closed server");
  if (listening) throw errors::Error("Can't add socket to running server");
  auto fail = [&](const std::string& reason) -> BindError {
    return BindError("Could not bind to '" + host + ":" + std::to_string(port) + "': " + reason);
  };
  if (port < 0 || port > 65535) throw fail("Invalid port");
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, std::to_string(port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) throw fail(ec.message());
  auto listener = std::make_unique<detail::Listener>(io);
  listener->tls = tls;
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    auto& acceptor = listener->acceptor;
    acceptor.open(entry.endpoint().protocol(), last);
    if (last) continue;
    set_cloexec(acceptor.native_handle());
    acceptor.set_option(tcp::acceptor::reuse_address(true), last);
    if (!last) acceptor.bind(entry.endpoint(), last);
    if (!last) acceptor.listen(128, last);
    if (!last) break;
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  if (last) throw fail(last.message());
  // Accepts without waiting (the backlog taken at once, or at the close)
  // return would_block once the backlog is empty.
  boost::system::error_code ignored;
  listener->acceptor.non_blocking(true, ignored);
  bound.push_back({address_text(listener->acceptor.local_endpoint()), tls != nullptr});
  listeners.push_back(std::move(listener));
}

namespace {

void serve(const std::shared_ptr<Server::Impl>& self, detail::Listener& listener,
           tcp::socket socket) {
  set_cloexec(socket.native_handle());
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Counted now, not when its task first runs: a drain that comes between
  // must wait for it.
  ++self->connections;
  auto executor = socket.get_executor();
  auto task = listener.tls ? detail::serve_tls(self, std::move(socket), *listener.tls)
                           : detail::serve_plain(self, std::move(socket));
  asio::co_spawn(executor, std::move(task), [self](std::exception_ptr e) {
    // Nothing may escape a completion handler: it would stop the io_context.
    if (e) self->error_logger("Unhandled exception on connection", e);
  });
}

}  // namespace

bool detail::refuse_handshakes(Listener& listener) {
  // Classic BPF on the listener: drop a segment whose flags are SYN without
  // ACK (the TCP header starts at offset 0 here; its flags are byte 13).
  // Handshakes under way still complete; a dropped SYN is sent again after
  // a second and then meets the closed port, or whoever listens there next.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, TH_SYN | TH_ACK),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TH_SYN, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(listener.acceptor.native_handle(), SOL_SOCKET, SO_ATTACH_FILTER, &program,
                      sizeof program) == 0;
}

void detail::accept_backlog(const std::shared_ptr<Server::Impl>& self, Listener& listener,
                            int limit) {
  auto& acceptor = listener.acceptor;
  for (int taken = 0; taken < limit && acceptor.is_open(); ++taken) {
    tcp::socket next(acceptor.get_executor());
    boost::system::error_code ec;
    acceptor.accept(next, ec);
    if (ec) return;  // would_block, or a failure the awaited accept meets again
    serve(self, listener, std::move(next));
  }
}

asio::awaitable<void> detail::accept_loop(std::shared_ptr<Server::Impl> self, Listener& listener) {
  auto& impl = *self;
  auto& closed = impl.closed;
  auto& acceptor = listener.acceptor;
  auto executor = co_await asio::this_coro::executor;
  while (!closed && acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(kUse);
    // A connection accepted just before the close is served all the same:
    // dropped, it would reset a request its client has already sent.
    if (!ec) serve(self, listener, std::move(socket));
    if (ec == asio::error::operation_aborted || closed) co_return;
    if (ec) {
      // Out of descriptors or memory: pause instead of spinning, then try again.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kUse);
      continue;
    }
    // The rest of the backlog in this turn too: one accept a turn, and a turn
    // under load is a run for every busy connection, kept clients that came
    // together waiting for their first answer a quarter of a second.
    accept_backlog(self, listener, kAcceptsPerTurn);
  }
}

}  // namespace http
