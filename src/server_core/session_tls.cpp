/*
 * Performs the TLS handshake under a time limit, then runs a session over the encrypted stream.
 */
#include "server_core/detail/session_impl.hpp"

namespace http::detail {

asio::awaitable<void> serve_tls(std::shared_ptr<Server::Impl> self, tcp::socket socket,
                                asio::ssl::context& tls) {
  ConnectionCount counted(*self);
  TlsStream stream(PlainStream(std::move(socket)), tls);
  beast::get_lowest_layer(stream).expires_after(self->settings.handshake_timeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUse);
  if (ec) co_return;
  // The handshake deadline is still armed here and would otherwise cut into the session.
  beast::get_lowest_layer(stream).expires_never();
  Session<TlsStream> session(stream, *self);
  co_await session.run();
}

}  // namespace http::detail
