// What the server and its symbolising helper say to each other: one JSON text
// per line each way. A request names addresses (with the object each lies in
// and its offset there); the reply gives each address's frames, innermost
// first, and names the address again, so that a late reply still fills the
// server's cache.
//
//   {"id":3,"context":5,"addresses":[{"pc":94..,"module":"","offset":41..}]}
//   {"id":3,"addresses":[{"pc":94..,"frames":[{"file":"src/x.cpp","line":7,...}]}]}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tracer/capture.hpp"
#include "tracer/symbolised.hpp"

namespace tracer::detail {

struct HelperRequest {
  std::uint64_t id = 0;
  std::int32_t context_lines = 0;  // source lines each side of a frame
  std::vector<TraceAddress> addresses;
};

struct HelperReply {
  std::uint64_t id = 0;
  // Per address: its pc and its frames (whose own pc is that address too).
  std::vector<std::pair<std::uintptr_t, std::vector<SymbolisedFrame>>> addresses;
};

// One line each, without its line feed. Texts that are no valid UTF-8 (a
// source line in Latin-1) have their bad bytes replaced.
std::string encode(const HelperRequest& request);
std::string encode(const HelperReply& reply);

// Throw errors::ArgumentError on a line that is no such message.
HelperRequest decode_request(std::string_view line);
HelperReply decode_reply(std::string_view line);

}  // namespace tracer::detail
