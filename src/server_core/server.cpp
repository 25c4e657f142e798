#include "server_core/server.hpp"

#include <csignal>
#include <utility>

#include "base/describe.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"
#include "server_core/detail/server_state.hpp"
#include "server_core/handler.hpp"

namespace http {

namespace asio = boost::asio;

namespace {

// Closes the listeners of a closed server once they have lingered; held
// weakly, as a server destroyed meanwhile closes them with it.
class LingerEnd {
 public:
  explicit LingerEnd(const std::shared_ptr<Server::Impl>& impl) : impl_(impl) {}
  ~LingerEnd() {
    if (const auto impl = impl_.lock()) impl->close_listeners(impl, false);
  }
  void now() {
    const auto impl = impl_.lock();
    if (!impl) return;
    impl->close_listeners(impl, true);
    impl->lingering = false;
    impl->tell_drained();
  }

 private:
  std::weak_ptr<Server::Impl> impl_;
};

void default_error_logger(std::string_view what, std::exception_ptr error) {
  std::string line(what);
  if (error) line += ": " + base::describe(error);
  line += '\n';
  base::standard_error().write_now(line);
}

}  // namespace

Server::Impl::Impl(asio::io_context& io, std::vector<Handler*> handlers, Settings settings)
    : io(io),
      handlers(std::move(handlers)),
      settings(settings),
      error_logger(default_error_logger) {}

void Server::Impl::tell_drained() {
  if (closed && connections == 0 && !lingering) drained.set();
}

void Server::Impl::close_listeners(const std::shared_ptr<Impl>& self, bool serve_backlog) {
  for (auto& listener : closed_listeners) {
    if (!listener->acceptor.is_open()) continue;
    if (serve_backlog) detail::accept_backlog(self, *listener, 1024);
    boost::system::error_code ignored;
    listener->acceptor.close(ignored);
  }
}

Server::Server(asio::io_context& io, std::vector<Handler*> handlers, Settings settings) {
  // A peer that went away must fail only its own write, never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (handlers.empty()) throw errors::Error("You must specify at least one HTTP Handler.");
  // Three handlers give the links 0 to 1 and 1 to 2; the last one's next is not set here.
  for (std::size_t i = 0; i + 1 < handlers.size(); ++i) handlers[i]->set_next(handlers[i + 1]);
  impl_ = std::make_shared<Impl>(io, std::move(handlers), settings);
}

Server::~Server() { close(); }

// Sessions read these at each use, so a change also reaches open connections.
Settings& Server::settings() { return impl_->settings; }
Handler& Server::handler() { return *impl_->handlers.front(); }
bool Server::closed() const { return impl_->closed; }
bool Server::listening() const { return impl_->listening; }
std::vector<ListenAddress> Server::addresses() const { return impl_->bound; }
void Server::set_error_logger(ErrorLogger logger) { impl_->error_logger = std::move(logger); }

void Server::bind_tcp(const std::string& host, int port) {
  impl_->add_listener(host, port, nullptr);
}

void Server::bind_tls(const std::string& host, int port, asio::ssl::context& tls) {
  impl_->add_listener(host, port, &tls);
}

void Server::start() {
  auto& impl = *impl_;
  // Tested first because close() empties the listeners, which would otherwise report a missing
  // bind.
  if (impl.closed) throw errors::Error("Can't re-start closed server");
  if (impl.listeners.empty())
    throw errors::Error(
        "Can't start server with no sockets to listen to, use HTTP::Server#bind first");
  if (impl.listening) throw errors::Error("Can't start running server");
  impl.listening = true;
  for (auto& listener : impl.listeners)
    asio::co_spawn(impl.io, detail::accept_loop(impl_, *listener), asio::detached);
}

void Server::listen() {
  start();
  impl_->io.run();
}

void Server::close() {
  auto& impl = *impl_;
  if (impl.closed) return;
  impl.closed = true;
  // A listener's close resets the connections of its backlog, whose clients
  // may have sent their request already, and so would a handshake that
  // completes just before it. So new connection requests are ignored from
  // now on (sent again, they meet the closed port), and once handshakes under
  // way are done the backlog is served and the listeners close.
  const bool was_listening = impl.listening;
  bool linger = was_listening;
  impl.listening = false;
  for (auto& listener : impl.listeners) {
    if (was_listening) linger = detail::refuse_handshakes(*listener) && linger;
    impl.closed_listeners.push_back(std::move(listener));
  }
  impl.listeners.clear();
  impl.bound.clear();
  if (linger && impl.settings.listener_linger.count() > 0) {
    impl.lingering = true;
    // The timer and the end live as long as the wait. The io_context may drop
    // the wait without running it: the listeners close then all the same,
    // while their service is still there.
    auto timer = std::make_shared<asio::steady_timer>(impl.io, impl.settings.listener_linger);
    auto end = std::make_shared<LingerEnd>(impl_);
    timer->async_wait([timer, end](const boost::system::error_code&) { end->now(); });
  } else {
    impl.close_listeners(impl_, was_listening);
  }
  // Idle keep-alive connections end now; busy ones after their request.
  auto idle = impl.idle_sessions;
  for (auto* session : idle) session->cancel();
  auto fresh = impl.fresh_sessions;
  for (auto* session : fresh) session->closing_fresh();
  for (auto* session : impl.sessions)
    if (!impl.idle_sessions.count(session)) session->closing();
  impl.tell_drained();
}

std::size_t Server::connections() const { return impl_->connections; }

asio::awaitable<void> Server::drained() {
  // Holds the state, so that a wait outlives neither it nor its event.
  const std::shared_ptr<Impl> impl = impl_;
  co_await impl->drained.wait();
}

void Server::set_answer_observer(std::function<void(int status)> observer) {
  impl_->answer_observer = std::move(observer);
}

}  // namespace http
