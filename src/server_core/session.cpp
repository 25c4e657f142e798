#include "server_core/detail/session.hpp"

#include <algorithm>
#include <string_view>
#include <tuple>

#include "server_core/context.hpp"
#include "server_core/detail/beast.hpp"
#include "server_core/detail/request_body.hpp"
#include "server_core/detail/request_head.hpp"
#include "server_core/detail/server_state.hpp"
#include "server_core/detail/socket_waits.hpp"
#include "server_core/detail/websocket_session.hpp"
#include "server_core/errors.hpp"
#include "server_core/handler.hpp"

namespace http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Outcomes that end a connection quietly: the peer left or was too slow.
bool peer_gone(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::not_connected || ec == asio::ssl::error::stream_truncated ||
         ec == bhttp::error::partial_message;
}

// How reading a request head ended.
struct HeadRead {
  enum Outcome { kRequest, kRefused, kGone };
  Outcome outcome;
  int status = 0;  // the answer to a refused head
};

// What an answered request leaves the connection fit for.
enum class Next {
  kRequest,  // the next request, once an unread body is skipped
  kClose,    // an orderly close
  kNothing,  // nothing: the peer is gone or an upgrade took the connection over
};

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
    server_.fresh_sessions.erase(this);
    server_.sessions.erase(this);
  }

  void cancel() override { beast::get_lowest_layer(stream_).cancel(); }
  void closing() override {
    if (answering_ && !answering_->headers_sent()) answering_->set_keep_alive(false);
  }
  // The read's timer cannot change while it waits: cancel it, and
  // wait_for_request reads again within the grace.
  void closing_fresh() override {
    regrace_ = true;
    cancel();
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
  // Reading a request
  asio::awaitable<HeadRead> read_request();
  asio::awaitable<bool> wait_for_request();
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
  std::unique_ptr<RequestParser> parser_;
  bool first_ = true;
  bool regrace_ = false;  // the first wait was cancelled to start the grace
  bool broken_ = false;   // the body's framing is lost: no further request
  bool sent_continue_ = false;
  Response* answering_ = nullptr;  // the answer being made, while the chain runs
};

// The connection's loop, in the shape of Beast's awaitable server: read a
// request or refuse it, answer it, and go on while the connection may be kept.
template <class Stream>
asio::awaitable<void> Session<Stream>::run() {
  // A connection accepted before the close may still bring its first request.
  while (first_ || !server_.closed) {
    const HeadRead head = co_await read_request();
    if (head.outcome == HeadRead::kGone) co_return;
    if (head.outcome == HeadRead::kRefused) {
      co_await refuse(head.status);
      co_return;
    }
    if (!co_await finish(co_await dispatch())) co_return;
  }
}

// Reads the next request head until the rules of the head judge it: a fresh
// parser with the server's limits, or the status that refuses it.
template <class Stream>
asio::awaitable<HeadRead> Session<Stream>::read_request() {
  if (!co_await wait_for_request()) co_return HeadRead{HeadRead::kGone};
  first_ = false;
  parser_.reset();
  sent_continue_ = false;
  // The head's time runs from its first byte.
  beast::get_lowest_layer(stream_).expires_after(server_.settings.header_timeout);
  std::size_t searched = 0;
  for (;;) {
    std::string_view received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    HeadVerdict verdict = judge_request_head(received, server_.settings, searched);
    if (verdict.kind == HeadVerdict::kRefuse)
      co_return HeadRead{HeadRead::kRefused, verdict.status};
    if (verdict.kind == HeadVerdict::kGo) {
      parser_ = std::move(verdict.parser);
      buffer_.consume(verdict.size);
      co_return HeadRead{HeadRead::kRequest};
    }
    searched = verdict.searched;
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(8192), kUse);
    if (ec) co_return HeadRead{HeadRead::kGone};
    buffer_.commit(n);
  }
}

// Waits for a request's first byte, within the head timeout for the first
// request and the idle timeout for later ones. Meanwhile a kept connection
// counts as idle, which Server::close ends; a fresh one gets a grace then.
template <class Stream>
asio::awaitable<bool> Session<Stream>::wait_for_request() {
  if (buffer_.size() > 0) co_return true;
  auto& lowest = beast::get_lowest_layer(stream_);
  auto& waiting = first_ ? server_.fresh_sessions : server_.idle_sessions;
  const auto grace =
      std::min(server_.settings.first_request_grace, server_.settings.header_timeout);
  if (first_ && server_.closed) regrace_ = true;  // accepted as the server closed
  lowest.expires_after(!first_    ? server_.settings.idle_timeout
                       : regrace_ ? grace
                                  : server_.settings.header_timeout);
  waiting.insert(this);
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kUse);
  waiting.erase(this);
  if (ec == asio::error::operation_aborted && regrace_ && lowest.socket().is_open()) {
    lowest.expires_after(grace);
    std::tie(ec, n) = co_await stream_.async_read_some(buffer_.prepare(4096), kUse);
  }
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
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
      co_return Next::kNothing;
    } catch (...) {
    }
    co_await answer_failure(ctx.response, failure);
    observe(ctx.response.status_code());
    co_return Next::kClose;
  }
  observe(ctx.response.status_code());
  if (ctx.response.upgraded()) co_return Next::kNothing;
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
    case Next::kNothing:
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

// Reads what is left of the request body. After an error the connection can
// carry no further request.
template <class Stream>
asio::awaitable<boost::system::error_code> Session<Stream>::read_body_rest() {
  const auto ec =
      co_await detail::read_body_rest(stream_, buffer_, *parser_, server_.settings, sent_continue_);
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
  std::span<asio::const_buffer> left(buffers.data(), count);
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    // What the socket takes at once goes without a timer or a turn of the
    // loop: most answers, and the rest once it is full.
    std::size_t sent = 0;
    try {
      sent = detail::send_now(stream_.socket(), left);
    } catch (const ClientDisconnected&) {
      broken_ = true;
      throw;
    }
    while (!left.empty() && sent >= left.front().size()) {
      sent -= left.front().size();
      left = left.subspan(1);
    }
    if (left.empty()) co_return;
    left.front() += sent;
  }
  auto& lowest = beast::get_lowest_layer(stream_);
  lowest.expires_after(server_.settings.write_timeout);
  auto [ec, n] = co_await asio::async_write(
      stream_, std::span<const asio::const_buffer>(left.data(), left.size()), kUse);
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
    try {
      co_await detail::send_file(stream_.socket(), fd, offset, length,
                                 server_.settings.write_timeout);
    } catch (const ClientDisconnected&) {
      broken_ = true;
      throw;
    }
  } else {
    (void)fd, (void)offset, (void)length;
    throw errors::IOError("sendfile is not available on this connection");
  }
}

template <class Stream>
asio::awaitable<void> Session<Stream>::client_gone() {
  co_await detail::client_gone(beast::get_lowest_layer(stream_).socket(), buffer_.size() > 0);
}

template <class Stream>
asio::awaitable<void> Session<Stream>::accept_websocket(
    Context& ctx, std::function<asio::awaitable<void>(WebSocket&)> on_open) {
  co_await detail::serve_websocket(stream_, parser_->get(), ctx, std::move(on_open));
}

// Ends the count of a connection that its accept began, so a drain knows when
// the last one has gone.
struct ConnectionCount {
  explicit ConnectionCount(Server::Impl& server) : server(server) {}
  ~ConnectionCount() {
    --server.connections;
    server.tell_drained();
  }
  Server::Impl& server;
};

}  // namespace

asio::awaitable<void> serve_plain(std::shared_ptr<Server::Impl> self, tcp::socket socket) {
  ConnectionCount counted(*self);
  PlainStream stream(std::move(socket));
  Session<PlainStream> session(stream, *self);
  co_await session.run();
}

asio::awaitable<void> serve_tls(std::shared_ptr<Server::Impl> self, tcp::socket socket,
                                asio::ssl::context& tls) {
  ConnectionCount counted(*self);
  TlsStream stream(PlainStream(std::move(socket)), tls);
  beast::get_lowest_layer(stream).expires_after(self->settings.handshake_timeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUse);
  if (ec) co_return;
  beast::get_lowest_layer(stream).expires_never();
  Session<TlsStream> session(stream, *self);
  co_await session.run();
}

}  // namespace http::detail
