// What the server, its listeners and its connections share: the state behind
// Server, held by every task through a shared pointer so that it outlives the
// Server object while a connection still runs. Included only by the core.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/wait/event.hpp"
#include "server_core/detail/beast.hpp"
#include "server_core/server.hpp"

namespace http {

namespace detail {
// A listening socket, plain or TLS.
struct Listener {
  explicit Listener(boost::asio::io_context& io) : acceptor(io) {}
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ssl::context* tls = nullptr;
};

// A connection as the server sees it while closing.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void cancel() = 0;
  // The server closes: the answer in progress, if its head is still to go,
  // tells the client that the connection closes after it.
  virtual void closing() = 0;
  // The server closes while the connection waits for its first request: it
  // gets a short grace for it instead of the whole head timeout.
  virtual void closing_fresh() = 0;
};
}  // namespace detail

struct Server::Impl {
  Impl(boost::asio::io_context& io, std::vector<Handler*> handlers, Settings settings);

  boost::asio::io_context& io;
  std::vector<Handler*> handlers;
  Settings settings;
  std::vector<std::unique_ptr<detail::Listener>> listeners;
  std::vector<std::unique_ptr<detail::Listener>> closed_listeners;  // kept until their tasks end
  std::vector<ListenAddress> bound;
  std::unordered_set<detail::SessionBase*> idle_sessions;
  // Waiting for their first request: not idle, as the client has just
  // connected and its request may be on the way.
  std::unordered_set<detail::SessionBase*> fresh_sessions;
  std::unordered_set<detail::SessionBase*> sessions;
  std::size_t connections = 0;  // from the accept, before the task runs
  base::Event drained;          // set once closed, without connections or listeners
  bool lingering = false;       // closed, the listeners still open for a moment
  bool closed = false;
  bool listening = false;
  ErrorLogger error_logger;
  std::function<void(int)> answer_observer;

  void tell_drained();
  // Serves what the closed listeners' backlogs hold and closes them.
  void close_listeners(const std::shared_ptr<Impl>& self, bool serve_backlog);
  void add_listener(const std::string& host, int port, boost::asio::ssl::context* tls);
};

namespace detail {
// Accepts connections until the listener closes, each on a task of its own.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self, Listener& listener);
// Makes the listener ignore new connection requests, so that its backlog can
// be emptied before it closes without a client connecting in between. False
// where the system refuses the filter.
bool refuse_handshakes(Listener& listener);
// Takes what the listener's backlog holds without waiting, each connection on
// a task of its own; up to `limit` of them.
void accept_backlog(const std::shared_ptr<Server::Impl>& self, Listener& listener, int limit);
}  // namespace detail

}  // namespace http
