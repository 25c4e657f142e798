#include "server_core/detail/request_head.hpp"

#include <boost/asio/buffer.hpp>

namespace http::detail {

namespace bhttp = boost::beast::http;

namespace {

HeadVerdict refuse(int status) { return {.kind = HeadVerdict::kRefuse, .status = status}; }

// A head over the limit is refused for its request line (414) or else for its fields (431).
int too_long_status(std::string_view received, const Settings& settings) {
  auto end = received.find("\r\n");
  if (end == std::string_view::npos) end = received.find('\n');
  const bool line_too_long = end == std::string_view::npos
                                 ? received.size() > settings.max_request_line
                                 : end > settings.max_request_line;
  return line_too_long ? 414 : 431;
}

// RFC 9112 5.2: a folded line (obs-fold) is refused, not joined, so no front
// end and this server can read a field differently.
bool folded(std::string_view head) {
  return head.find("\r\n ") != std::string_view::npos ||
         head.find("\r\n\t") != std::string_view::npos;
}

// Feeds the parser the head at the start of `received`; need_more when it ends first.
boost::system::error_code parse(RequestParser& parser, std::string_view received,
                                std::size_t& used) {
  boost::system::error_code ec;
  used = 0;
  while (!parser.is_header_done() && used < received.size()) {
    const std::size_t n = parser.put(boost::asio::buffer(received.substr(used)), ec);
    used += n;
    if (ec) return ec;
    if (n == 0) break;
  }
  return parser.is_header_done() ? boost::system::error_code() : bhttp::error::need_more;
}

// What the parser let through but this server refuses, as the status to answer.
int parsed_head_status(const RequestParser& parser, const Settings& settings) {
  const auto& req = parser.get();
  const std::size_t line = req.method_string().size() + 1 + req.target().size() + 9;
  if (line > settings.max_request_line) return 414;
  std::size_t fields = 0;
  for (const auto& f : req) fields += f.name_string().size() + f.value().size() + 4;
  if (fields > settings.max_headers) return 431;
  // RFC 9112 6.1: a message with both framings is a smuggling attempt; refuse it.
  if (req.count(bhttp::field::content_length) && req.count(bhttp::field::transfer_encoding))
    return 400;
  if (req.count(bhttp::field::content_length) > 1) return 400;
  // RFC 9112 6.3: a request whose transfer coding does not end in chunked has no
  // knowable length; reading it as bodiless would smuggle its body as a request.
  if (req.count(bhttp::field::transfer_encoding) && !parser.chunked()) return 400;
  if (auto length = parser.content_length(); length && *length > settings.max_body) return 413;
  return 0;
}

}  // namespace

HeadVerdict judge_request_head(std::string_view received, const Settings& settings,
                               std::size_t searched) {
  const std::size_t head_limit = settings.max_request_line + settings.max_headers + 4;
  // The raw bytes are checked before the parser joins or rewrites anything.
  const auto end = received.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
  if (end != std::string_view::npos && folded(received.substr(0, end + 2))) return refuse(400);
  // A bare-LF head goes to the parser too, which refuses what it cannot read.
  if (end != std::string_view::npos ||
      received.find("\n\n", searched > 1 ? searched - 1 : 0) != std::string_view::npos) {
    auto parser = std::make_unique<RequestParser>();
    parser->header_limit(static_cast<std::uint32_t>(head_limit));
    parser->body_limit(settings.max_body);
    std::size_t used = 0;
    const auto ec = parse(*parser, received, used);
    if (ec == bhttp::error::header_limit) return refuse(too_long_status(received, settings));
    if (ec == bhttp::error::body_limit) return refuse(413);
    // A field ending in CR LF LF: the parser waits for the head's CR LF CR LF.
    if (ec != bhttp::error::need_more) {
      if (ec) return refuse(400);
      if (int status = parsed_head_status(*parser, settings)) return refuse(status);
      return {.kind = HeadVerdict::kGo, .parser = std::move(parser), .size = used};
    }
  }
  if (received.size() > head_limit) return refuse(too_long_status(received, settings));
  return {.kind = HeadVerdict::kMore, .searched = received.size()};
}

}  // namespace http::detail
