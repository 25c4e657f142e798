// Reading the rest of a request's body once its head has been judged: the
// 100 Continue a waiting client needs, what the read buffer holds already,
// then the socket. Included only by the connection code.
#pragma once

#include <string_view>
#include <tuple>

#include "server_core/detail/beast.hpp"
#include "server_core/detail/request_head.hpp"
#include "server_core/server.hpp"

namespace http::detail {

// Feeds the parser what the buffer holds of the body, without I/O: Beast's
// reads would do the same and then hand the result over through the queue, a
// turn of the loop per request. need_more when the buffer ends first.
inline boost::system::error_code parse_buffered_body(RequestParser& parser,
                                                     boost::beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  while (!parser.is_done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec) return ec;
    if (used == 0) break;
  }
  return parser.is_done() ? boost::system::error_code() : boost::beast::http::error::need_more;
}

// Reads what is left of the request body into the parser, after a 100
// Continue (RFC 9110 10.1.1) when the client waits for one and `sent_continue`
// says none went out yet. After an error the body's framing is lost.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_body_rest(Stream& stream,
                                                                 boost::beast::flat_buffer& buffer,
                                                                 RequestParser& parser,
                                                                 const Settings& settings,
                                                                 bool& sent_continue) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
  auto& lowest = boost::beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  if (!sent_continue && parser.get()[bhttp::field::expect] == "100-continue" &&
      parser.get().version() == 11) {
    sent_continue = true;
    std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
    lowest.expires_after(settings.write_timeout);
    std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(line), kUse);
  }
  if (!ec && !parser.is_done()) {
    ec = parse_buffered_body(parser, buffer);
    if (ec == bhttp::error::need_more) ec = {};
  }
  while (!ec && !parser.is_done()) {
    lowest.expires_after(settings.body_timeout);
    std::tie(ec, std::ignore) = co_await bhttp::async_read_some(stream, buffer, parser, kUse);
  }
  lowest.expires_never();
  co_return ec;
}

}  // namespace http::detail
