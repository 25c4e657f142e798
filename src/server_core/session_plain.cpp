/*
 * Runs one session over an unencrypted socket, holding a ConnectionCount for as long as the
 * coroutine lives.
 */
#include "server_core/detail/session_impl.hpp"

namespace http::detail {

asio::awaitable<void> serve_plain(std::shared_ptr<Server::Impl> self, tcp::socket socket) {
  ConnectionCount counted(*self);
  PlainStream stream(std::move(socket));
  Session<PlainStream> session(stream, *self);
  co_await session.run();
}

}  // namespace http::detail
