// The rules a request head must pass before the chain sees it, as one function
// of the bytes received so far: no socket is involved, so every rule can be
// tried on a string.
//
//   auto verdict = detail::judge_request_head(received, settings, searched);
//   if (verdict.kind == detail::HeadVerdict::kGo) buffer.consume(verdict.size);
#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "server_core/server.hpp"

namespace http::detail {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

struct HeadVerdict {
  enum Kind { kMore, kGo, kRefuse };
  Kind kind = kMore;
  int status = 0;                                   // kRefuse: the status that answers the head
  std::unique_ptr<RequestParser> parser = nullptr;  // kGo: the parsed head, ready for the body
  std::size_t size = 0;                             // kGo: the bytes of `received` the parser took
  std::size_t searched = 0;                         // kMore: the `searched` of the next call
};

// Judges the request at the start of `received` by every head limit of
// `settings`: a whole head that keeps them goes on, parsed by a fresh parser
// with the body limit set; one that breaks a rule is refused with its status
// (414, 431, 413 or 400); one that has not ended and may still fit asks for
// more bytes. `searched` is what an earlier call with the start of the same
// bytes returned, so a head that trickles in is not scanned from its start
// again at every read.
HeadVerdict judge_request_head(std::string_view received, const Settings& settings,
                               std::size_t searched = 0);

}  // namespace http::detail
