#include "server_core/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <csignal>
#include <tuple>
#include <unordered_set>

#include "base/describe.hpp"
#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "base/output.hpp"
#include "server_core/context.hpp"
#include "server_core/detail/beast.hpp"
#include "server_core/detail/websocket_session.hpp"
#include "server_core/errors.hpp"
#include "server_core/handler.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string address_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Outcomes that end a connection quietly: the peer left or was too slow.
bool peer_gone(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::not_connected || ec == asio::ssl::error::stream_truncated ||
         ec == bhttp::error::partial_message;
}

void default_error_logger(std::string_view what, std::exception_ptr error) {
  std::string line(what);
  if (error) line += ": " + base::describe(error);
  line += '\n';
  base::standard_error().write_now(line);
}

}  // namespace

struct Listener {
  explicit Listener(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
  asio::ssl::context* tls = nullptr;
};

namespace {

// How reading a request head ended.
struct Head {
  enum Outcome { kRequest, kRefused, kGone };
  Outcome outcome;
  int status = 0;  // the answer to a refused head
};

// What an answered request leaves the connection fit for.
enum class Next {
  kRequest,  // the next request, once an unread body is skipped
  kClose,    // an orderly close
  kEnd,      // nothing: the peer is gone or an upgrade took the connection over
};

}  // namespace

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void cancel() = 0;
  // The server closes: the answer in progress, if its head is still to go,
  // tells the client that the connection closes after it.
  virtual void closing() = 0;
};

struct Server::Impl {
  Impl(asio::io_context& io, std::vector<Handler*> handlers, Settings settings)
      : io(io), handlers(std::move(handlers)), settings(settings) {}

  asio::io_context& io;
  std::vector<Handler*> handlers;
  Settings settings;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<ListenAddress> bound;
  std::unordered_set<SessionBase*> idle_sessions;
  std::unordered_set<SessionBase*> sessions;
  std::size_t connections = 0;
  std::vector<std::function<void()>> drained;  // told once closed and without connections
  bool closed = false;
  bool listening = false;
  ErrorLogger error_logger = default_error_logger;
  std::function<void(int)> answer_observer;

  void tell_drained() {
    if (!closed || connections > 0) return;
    for (auto& done : std::exchange(drained, {})) asio::post(io, std::move(done));
  }

  void add_listener(const std::string& host, int port, asio::ssl::context* tls);
  std::vector<std::unique_ptr<Listener>> closed_listeners;  // kept until their tasks end
};

// The tasks hold the server state by shared pointer: it lives until the last one ends.
asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self, Listener& listener);
asio::awaitable<void> serve_plain(std::shared_ptr<Server::Impl> self, tcp::socket socket);
asio::awaitable<void> serve_tls(std::shared_ptr<Server::Impl> self, tcp::socket socket,
                                asio::ssl::context& tls);

// One connection: reads its requests in turn, each with a fresh parser, and
// hands each to the chain. It is also the request's body source, the response's
// sink and the upgrader for WebSockets.
template <class Stream>
class Session final : public SessionBase,
                      public detail::Sink,
                      public detail::BodySource,
                      public detail::Upgrader {
 public:
  Session(Stream& stream, Server::Impl& server) : stream_(stream), server_(server) {
    server_.sessions.insert(this);
  }
  ~Session() override {
    server_.idle_sessions.erase(this);
    server_.sessions.erase(this);
  }

  void cancel() override { beast::get_lowest_layer(stream_).cancel(); }
  void closing() override {
    if (answering_ && !answering_->headers_sent()) answering_->set_keep_alive(false);
  }

  asio::awaitable<void> run();

  // detail::Sink
  asio::awaitable<void> write(std::span<const std::string_view> pieces) override;
  bool zero_copy_files() const override { return std::is_same_v<Stream, PlainStream>; }
  asio::awaitable<void> send_file(int fd, std::uint64_t offset, std::uint64_t length) override;

  // detail::BodySource
  bool has_body() const override {
    return parser_ && (parser_->chunked() || parser_->content_length().value_or(0) > 0);
  }
  asio::awaitable<std::string> read_all() override;

  // detail::Upgrader
  asio::awaitable<void> accept_websocket(
      Context& ctx, std::function<asio::awaitable<void>(WebSocket&)> on_open) override;
  asio::awaitable<void> client_gone() override;

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  // Reading a request
  asio::awaitable<Head> read_request();
  asio::awaitable<bool> wait_for_request();
  asio::awaitable<Head> read_head_bytes(std::size_t limit);
  int too_long_status() const;
  std::optional<int> check_limits() const;
  asio::awaitable<void> refuse(int status);

  // Answering it
  asio::awaitable<Next> dispatch();
  Context make_context();
  asio::awaitable<void> answer_failure(Response& response, std::exception_ptr failure);
  asio::awaitable<void> answer_and_close(Response& response, int status);

  // Tells the server's observer the status of an answer.
  void observe(int status) const {
    if (server_.answer_observer) server_.answer_observer(status);
  }

  // Keeping the connection or not
  bool keep_alive(const Response& response) const;
  asio::awaitable<bool> finish(Next next);
  asio::awaitable<boost::system::error_code> read_body_rest();
  // Feeds the parser what the buffer holds, up to the end of the head (or,
  // with `whole_message`, of the message), without I/O: Beast's reads would
  // do the same and then hand the result over through the queue, a turn of
  // the loop per request. need_more when the buffer ends first.
  boost::system::error_code parse_buffered(bool whole_message) {
    const auto done = [&] {
      return whole_message ? parser_->is_done() : parser_->is_header_done();
    };
    boost::system::error_code ec;
    while (!done() && buffer_.size() > 0) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec) return ec;
      if (used == 0) break;
    }
    return done() ? boost::system::error_code() : bhttp::error::need_more;
  }
  // Gives the read buffer's memory back while it holds nothing, once a body
  // has been read: what answers a request with a body (a run may take
  // minutes) then holds none. The next read allocates again. Requests without
  // a body keep it, as a kept-alive connection reuses it.
  void release_empty_buffer() {
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
  }
  asio::awaitable<void> shutdown();

  Stream& stream_;
  Server::Impl& server_;
  beast::flat_buffer buffer_;
  std::unique_ptr<Parser> parser_;
  bool first_ = true;
  bool broken_ = false;  // the body's framing is lost: no further request
  bool sent_continue_ = false;
  Response* answering_ = nullptr;  // the answer being made, while the chain runs
};

// The connection's loop, in the shape of Beast's awaitable server: read a
// request or refuse it, answer it, and go on while the connection may be kept.
template <class Stream>
asio::awaitable<void> Session<Stream>::run() {
  while (!server_.closed) {
    const Head head = co_await read_request();
    if (head.outcome == Head::kGone) co_return;
    if (head.outcome == Head::kRefused) {
      co_await refuse(head.status);
      co_return;
    }
    if (!co_await finish(co_await dispatch())) co_return;
  }
}

// Reads the next request head into a fresh parser with the server's limits and
// turns what is wrong with it into the status that refuses it.
template <class Stream>
asio::awaitable<Head> Session<Stream>::read_request() {
  const auto& settings = server_.settings;
  if (!co_await wait_for_request()) co_return Head{Head::kGone};
  first_ = false;
  parser_ = std::make_unique<Parser>();
  const std::size_t head_limit = settings.max_request_line + settings.max_headers + 4;
  parser_->header_limit(static_cast<std::uint32_t>(head_limit));
  parser_->body_limit(settings.max_body);
  sent_continue_ = false;
  beast::get_lowest_layer(stream_).expires_after(settings.header_timeout);  // from the first byte
  if (Head bytes = co_await read_head_bytes(head_limit); bytes.outcome != Head::kRequest)
    co_return bytes;
  boost::system::error_code ec = parse_buffered(false);
  if (ec == bhttp::error::need_more)
    std::tie(ec, std::ignore) = co_await bhttp::async_read_header(stream_, buffer_, *parser_, kUse);
  if (ec == bhttp::error::header_limit) co_return Head{Head::kRefused, too_long_status()};
  if (ec == bhttp::error::body_limit) co_return Head{Head::kRefused, 413};
  if (ec) co_return peer_gone(ec) ? Head{Head::kGone} : Head{Head::kRefused, 400};
  if (auto status = check_limits()) co_return Head{Head::kRefused, *status};
  co_return Head{Head::kRequest};
}

// Waits for a request's first byte, within the head timeout for the first
// request and the idle timeout for later ones; meanwhile the connection counts
// as idle, which Server::close ends.
template <class Stream>
asio::awaitable<bool> Session<Stream>::wait_for_request() {
  if (buffer_.size() > 0) co_return true;
  auto& lowest = beast::get_lowest_layer(stream_);
  lowest.expires_after(first_ ? server_.settings.header_timeout : server_.settings.idle_timeout);
  server_.idle_sessions.insert(this);
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kUse);
  server_.idle_sessions.erase(this);
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
}

// Reads until the buffer holds a whole request head, so its raw bytes can be
// checked before the parser joins or rewrites anything.
template <class Stream>
asio::awaitable<Head> Session<Stream>::read_head_bytes(std::size_t limit) {
  std::size_t scanned = 0;
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    auto end = data.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
    if (end != std::string_view::npos) {
      std::string_view head = data.substr(0, end + 2);
      // RFC 9112 5.2: a folded line (obs-fold) is refused, not joined, so no
      // front end and this server can read a field differently.
      if (head.find("\r\n ") != std::string_view::npos ||
          head.find("\r\n\t") != std::string_view::npos)
        co_return Head{Head::kRefused, 400};
      co_return Head{Head::kRequest};
    }
    // A bare-LF head is left to the parser, which refuses it.
    if (data.find("\n\n", scanned > 1 ? scanned - 1 : 0) != std::string_view::npos)
      co_return Head{Head::kRequest};
    if (data.size() > limit) co_return Head{Head::kRefused, too_long_status()};
    scanned = data.size();
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(8192), kUse);
    if (ec) co_return Head{Head::kGone};
    buffer_.commit(n);
  }
}

// A head over the limit is refused for its request line (414) or else for its fields (431).
template <class Stream>
int Session<Stream>::too_long_status() const {
  auto data = beast::buffers_front(buffer_.data());
  std::string_view text(static_cast<const char*>(data.data()), data.size());
  auto end = text.find("\r\n");
  if (end == std::string_view::npos) end = text.find('\n');
  const bool line_too_long = end == std::string_view::npos
                                 ? text.size() > server_.settings.max_request_line
                                 : end > server_.settings.max_request_line;
  return line_too_long ? 414 : 431;
}

// What the parser let through but this server refuses, as the status to answer.
template <class Stream>
std::optional<int> Session<Stream>::check_limits() const {
  const auto& req = parser_->get();
  std::size_t line = req.method_string().size() + 1 + req.target().size() + 9;
  if (line > server_.settings.max_request_line) return 414;
  std::size_t fields = 0;
  for (const auto& f : req) fields += f.name_string().size() + f.value().size() + 4;
  if (fields > server_.settings.max_headers) return 431;
  // RFC 9112 6.1: a message with both framings is a smuggling attempt; refuse it.
  if (req.count(bhttp::field::content_length) && req.count(bhttp::field::transfer_encoding))
    return 400;
  if (req.count(bhttp::field::content_length) > 1) return 400;
  // RFC 9112 6.3: a request whose transfer coding does not end in chunked has no
  // knowable length; reading it as bodiless would smuggle its body as a request.
  if (req.count(bhttp::field::transfer_encoding) && !parser_->chunked()) return 400;
  if (auto length = parser_->content_length(); length && *length > server_.settings.max_body)
    return 413;
  return std::nullopt;
}

// Answers a head the chain never sees; the connection ends after it.
template <class Stream>
asio::awaitable<void> Session<Stream>::refuse(int status) {
  Response response(this, 11, false);
  co_await answer_and_close(response, status);
  observe(status);
}

// Hands the parsed request to the chain. The catch of last resort is here:
// whatever leaves the chain is reported and answered if nothing went out yet,
// and the connection ends after it.
template <class Stream>
asio::awaitable<Next> Session<Stream>::dispatch() {
  Context ctx = make_context();
  ctx.response.set_keep_alive(parser_->get().keep_alive() && !server_.closed);
  beast::get_lowest_layer(stream_).expires_never();
  answering_ = &ctx.response;
  std::exception_ptr failure;
  try {
    co_await server_.handlers.front()->call(ctx);
    co_await ctx.response.close();
  } catch (...) {
    failure = std::current_exception();
  }
  answering_ = nullptr;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const ClientDisconnected&) {
      observe(ctx.response.status_code());
      co_return Next::kEnd;
    } catch (...) {
    }
    co_await answer_failure(ctx.response, failure);
    observe(ctx.response.status_code());
    co_return Next::kClose;
  }
  observe(ctx.response.status_code());
  if (ctx.response.upgraded()) co_return Next::kEnd;
  co_return keep_alive(ctx.response) ? Next::kRequest : Next::kClose;
}

// The parsed head as the chain sees it, with this connection as body source,
// sink and upgrader.
template <class Stream>
Context Session<Stream>::make_context() {
  const auto& req = parser_->get();
  Headers headers;
  for (const auto& f : req) headers.add(f.name_string(), f.value());
  std::string method(req.method_string());
  const bool head = method == "HEAD";
  const int version = req.version() == 10 ? 10 : 11;
  return Context(
      Request(std::move(method), std::string(req.target()), version, std::move(headers), this),
      Response(this, version, head), this);
}

// A ClientError answers with its own status; anything else is reported and answers 500.
template <class Stream>
asio::awaitable<void> Session<Stream>::answer_failure(Response& response,
                                                      std::exception_ptr failure) {
  int status = 500;
  try {
    std::rethrow_exception(failure);
  } catch (const ClientError& e) {
    status = e.status();
  } catch (...) {
    server_.error_logger("Unhandled exception on HTTP::Handler", failure);
  }
  if (!response.headers_sent() && !response.closed()) co_await answer_and_close(response, status);
}

// A plain status answer after which the connection closes.
template <class Stream>
asio::awaitable<void> Session<Stream>::answer_and_close(Response& response, int status) {
  response.set_keep_alive(false);
  try {
    co_await response.respond_with_status(status);
  } catch (const std::exception&) {
    // The peer may be gone already; nothing more to tell it.
  }
}

// Whether the connection may carry another request after this answer.
template <class Stream>
bool Session<Stream>::keep_alive(const Response& response) const {
  return !broken_ && response.keep_alive() && !server_.closed;
}

// Ends an exchange as `next` says; true when the next request may be read.
template <class Stream>
asio::awaitable<bool> Session<Stream>::finish(Next next) {
  switch (next) {
    case Next::kRequest:
      // Skip a body the handler did not read, so the next request starts in place.
      if (parser_->is_done()) co_return true;
      co_return !co_await read_body_rest();
    case Next::kClose:
      co_await shutdown();
      co_return false;
    case Next::kEnd:
      co_return false;
  }
  co_return false;
}

template <class Stream>
asio::awaitable<void> Session<Stream>::shutdown() {
  boost::system::error_code ignored;
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
    co_await stream_.async_shutdown(kUse);
  }
  co_return;
}

// Reads what is left of the request body, after a 100 Continue (RFC 9110
// 10.1.1) when the client waits for one. After an error the body's framing is
// lost and the connection can carry no further request.
template <class Stream>
asio::awaitable<boost::system::error_code> Session<Stream>::read_body_rest() {
  auto& lowest = beast::get_lowest_layer(stream_);
  boost::system::error_code ec;
  if (!sent_continue_ && parser_->get()[bhttp::field::expect] == "100-continue" &&
      parser_->get().version() == 11) {
    sent_continue_ = true;
    std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
    lowest.expires_after(server_.settings.write_timeout);
    std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(line), kUse);
  }
  if (!ec && !parser_->is_done()) {
    ec = parse_buffered(true);
    if (ec == bhttp::error::need_more) ec = {};
  }
  while (!ec && !parser_->is_done()) {
    lowest.expires_after(server_.settings.body_timeout);
    std::tie(ec, std::ignore) = co_await bhttp::async_read_some(stream_, buffer_, *parser_, kUse);
  }
  lowest.expires_never();
  if (ec) broken_ = true;
  release_empty_buffer();
  co_return ec;
}

template <class Stream>
asio::awaitable<std::string> Session<Stream>::read_all() {
  if (auto ec = co_await read_body_rest()) {
    if (ec == bhttp::error::body_limit) throw ClientError(413, "Payload Too Large");
    if (peer_gone(ec)) throw ClientDisconnected("Client disconnected while sending the body");
    throw ClientError(400, "Bad Request: " + ec.message());
  }
  co_return std::move(parser_->get().body());
}

template <class Stream>
asio::awaitable<void> Session<Stream>::write(std::span<const std::string_view> pieces) {
  std::array<asio::const_buffer, 8> buffers;
  std::size_t count = 0;
  for (auto piece : pieces)
    if (!piece.empty()) buffers[count++] = asio::buffer(piece.data(), piece.size());
  if (count == 0) co_return;
  auto& lowest = beast::get_lowest_layer(stream_);
  lowest.expires_after(server_.settings.write_timeout);
  auto [ec, n] = co_await asio::async_write(
      stream_, std::span<const asio::const_buffer>(buffers.data(), count), kUse);
  lowest.expires_never();
  if (ec) {
    broken_ = true;
    throw ClientDisconnected("Error writing to socket: " + ec.message());
  }
}

template <class Stream>
asio::awaitable<void> Session<Stream>::send_file(int fd, std::uint64_t offset,
                                                 std::uint64_t length) {
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    auto& socket = stream_.socket();
    socket.native_non_blocking(true);
    auto pos = static_cast<off_t>(offset);
    while (length > 0) {
      ssize_t sent =
          ::sendfile(socket.native_handle(), fd, &pos, std::min<std::uint64_t>(length, 1 << 20));
      if (sent > 0) {
        length -= static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent == 0) base::throw_unexpected_end_of_file();
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        broken_ = true;
        throw ClientDisconnected(std::string("Error writing to socket: ") + std::strerror(errno));
      }
      // Wait until the socket drains, bounded by the write timeout.
      asio::steady_timer timer(socket.get_executor());
      timer.expires_after(server_.settings.write_timeout);
      timer.async_wait([&socket](boost::system::error_code ec) {
        if (!ec) socket.cancel();
      });
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kUse);
      timer.cancel();
      if (ec) {
        broken_ = true;
        throw ClientDisconnected("Error writing to socket: " + ec.message());
      }
    }
  } else {
    (void)fd, (void)offset, (void)length;
    throw errors::IOError("sendfile is not available on this connection");
  }
}

// Readable with nothing to read means the client closed; readable with bytes
// waiting (a pipelined request, a TLS alert) says nothing, so then the socket
// is polled for the peer's shutdown (POLLRDHUP) once a second instead.
template <class Stream>
asio::awaitable<void> Session<Stream>::client_gone() {
  auto& socket = beast::get_lowest_layer(stream_).socket();
  const auto hung_up = [&] {
    pollfd state{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&state, 1, 0) < 0) return false;
    if (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  };
  if (buffer_.size() == 0) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kUse);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec || hung_up()) co_return;
  }
  asio::steady_timer tick(socket.get_executor());
  for (;;) {
    if (hung_up()) co_return;
    tick.expires_after(std::chrono::seconds(1));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

template <class Stream>
asio::awaitable<void> Session<Stream>::accept_websocket(
    Context& ctx, std::function<asio::awaitable<void>(WebSocket&)> on_open) {
  co_await detail::serve_websocket(stream_, parser_->get(), ctx, std::move(on_open));
}

// --- Server ---

Server::Server(asio::io_context& io, std::vector<Handler*> handlers, Settings settings) {
  // A peer that went away must fail only its own write, never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (handlers.empty()) throw errors::Error("You must specify at least one HTTP Handler.");
  for (std::size_t i = 0; i + 1 < handlers.size(); ++i) handlers[i]->set_next(handlers[i + 1]);
  impl_ = std::make_shared<Impl>(io, std::move(handlers), settings);
}

Server::~Server() { close(); }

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
  auto listener = std::make_unique<Listener>(io);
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
  bound.push_back({address_text(listener->acceptor.local_endpoint()), tls != nullptr});
  listeners.push_back(std::move(listener));
}

void Server::start() {
  auto& impl = *impl_;
  if (impl.closed) throw errors::Error("Can't re-start closed server");
  if (impl.listeners.empty())
    throw errors::Error(
        "Can't start server with no sockets to listen to, use HTTP::Server#bind first");
  if (impl.listening) throw errors::Error("Can't start running server");
  impl.listening = true;
  for (auto& listener : impl.listeners)
    asio::co_spawn(impl.io, accept_loop(impl_, *listener), asio::detached);
}

void Server::listen() {
  start();
  impl_->io.run();
}

void Server::close() {
  auto& impl = *impl_;
  if (impl.closed) return;
  impl.closed = true;
  for (auto& listener : impl.listeners) {
    boost::system::error_code ignored;
    listener->acceptor.close(ignored);
  }
  impl.listening = false;
  for (auto& listener : impl.listeners) impl.closed_listeners.push_back(std::move(listener));
  impl.listeners.clear();
  impl.bound.clear();
  // Idle keep-alive connections end now; busy ones after their request.
  auto idle = impl.idle_sessions;
  for (auto* session : idle) session->cancel();
  for (auto* session : impl.sessions)
    if (!impl.idle_sessions.count(session)) session->closing();
  impl.tell_drained();
}

std::size_t Server::connections() const { return impl_->connections; }

void Server::when_drained(std::function<void()> done) {
  impl_->drained.push_back(std::move(done));
  impl_->tell_drained();
}

void Server::set_answer_observer(std::function<void(int status)> observer) {
  impl_->answer_observer = std::move(observer);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self, Listener& listener) {
  auto& impl = *self;
  auto& closed = impl.closed;
  auto& acceptor = listener.acceptor;
  asio::ssl::context* tls = listener.tls;
  auto executor = co_await asio::this_coro::executor;
  while (!closed && acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(kUse);
    if (ec == asio::error::operation_aborted || closed) co_return;
    if (ec) {
      // Out of descriptors or memory: pause instead of spinning, then try again.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kUse);
      continue;
    }
    set_cloexec(socket.native_handle());
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto task =
        tls ? serve_tls(self, std::move(socket), *tls) : serve_plain(self, std::move(socket));
    asio::co_spawn(executor, std::move(task), [self](std::exception_ptr e) {
      // Nothing may escape a completion handler: it would stop the io_context.
      if (e) self->error_logger("Unhandled exception on connection", e);
    });
  }
}

// Counts a connection from its accept to its end, so a drain knows when the
// last one has gone.
struct Counted {
  explicit Counted(Server::Impl& server) : server(server) { ++server.connections; }
  ~Counted() {
    --server.connections;
    server.tell_drained();
  }
  Server::Impl& server;
};

asio::awaitable<void> serve_plain(std::shared_ptr<Server::Impl> self, tcp::socket socket) {
  Counted counted(*self);
  PlainStream stream(std::move(socket));
  Session<PlainStream> session(stream, *self);
  co_await session.run();
}

asio::awaitable<void> serve_tls(std::shared_ptr<Server::Impl> self, tcp::socket socket,
                                asio::ssl::context& tls) {
  Counted counted(*self);
  TlsStream stream(PlainStream(std::move(socket)), tls);
  beast::get_lowest_layer(stream).expires_after(self->settings.handshake_timeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUse);
  if (ec) co_return;
  beast::get_lowest_layer(stream).expires_never();
  Session<TlsStream> session(stream, *self);
  co_await session.run();
}

}  // namespace http
