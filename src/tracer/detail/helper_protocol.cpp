/*
 * Converts helper requests and replies to JSON text and back. Going out, the encode functions
 * build a JSON tree, using frame_json for each frame, and dump makes it one line. Coming in,
 * decode parses the line and hands the tree to a lambda that pulls out members by name, with
 * frame_of as the inverse of frame_json. The member names and the choice of optional members must
 * therefore agree between each encoder and its decoder. No state is kept between calls.
 */
#include "tracer/detail/helper_protocol.hpp"

#include <nlohmann/json.hpp>

#include "base/errors.hpp"

namespace tracer::detail {

namespace {

using nlohmann::json;

std::string dump(const json& message) {
  // An indent of -1 gives the compact form, and line feeds inside strings are escaped, so one
  // message stays one line. The replace handler matters because the default one throws on invalid
  // UTF-8.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

json frame_json(const SymbolisedFrame& frame) {
  json out = {{"function", frame.function}, {"short", frame.short_function}};
  // A frame without a file sends its symbol offset in place of file, line and context. The absence
  // of "file" is what frame_of tests to tell the two shapes apart.
  if (frame.file.empty()) {
    out["offset"] = frame.symbol_offset;
    return out;
  }
  out["file"] = frame.file;
  out["line"] = frame.line;
  out["context_size"] = frame.context_size;
  if (frame.context) {
    out["context"] = {{"line", frame.context->line_text},
                      {"before", frame.context->lines_before},
                      {"after", frame.context->lines_after}};
  }
  return out;
}

// The pc comes from the enclosing address entry, since frame_json does not send it per frame.
SymbolisedFrame frame_of(const json& in, std::uintptr_t pc) {
  SymbolisedFrame frame;
  frame.pc = pc;
  frame.function = in.at("function").get<std::string>();
  frame.short_function = in.at("short").get<std::string>();
  if (!in.contains("file")) {
    frame.symbol_offset = in.at("offset").get<std::uintptr_t>();
    return frame;
  }
  frame.file = in.at("file").get<std::string>();
  frame.line = in.at("line").get<std::int32_t>();
  frame.context_size = in.at("context_size").get<std::int32_t>();
  if (auto context = in.find("context"); context != in.end()) {
    Backtrace::Frame::Context lines;
    // The context's line number is not in the message either; it equals the frame's line.
    lines.line_number = frame.line;
    lines.line_text = context->at("line").get<std::string>();
    lines.lines_before = context->at("before").get<std::vector<std::string>>();
    lines.lines_after = context->at("after").get<std::vector<std::string>>();
    frame.context = std::move(lines);
  }
  return frame;
}

// Parses one message; any misfit (bad JSON, a missing or mistyped member) is
// the one error.
template <typename Read>
auto decode(std::string_view line, Read read) {
  try {
    return read(json::parse(line));
  } catch (const json::exception& e) {
    // Parse errors, missing members and type mismatches all derive from json::exception, so
    // callers have a single type to catch.
    throw errors::ArgumentError(std::string("Bad symboliser message: ") + e.what());
  }
}

}  // namespace

std::string encode(const HelperRequest& request) {
  json addresses = json::array();
  for (const TraceAddress& address : request.addresses)
    addresses.push_back(
        {{"pc", address.pc}, {"module", address.module}, {"offset", address.offset}});
  return dump({{"id", request.id}, {"context", request.context_lines}, {"addresses", addresses}});
}

std::string encode(const HelperReply& reply) {
  json addresses = json::array();
  for (const auto& [pc, frames] : reply.addresses) {
    json list = json::array();
    for (const SymbolisedFrame& frame : frames) list.push_back(frame_json(frame));
    addresses.push_back({{"pc", pc}, {"frames", std::move(list)}});
  }
  return dump({{"id", reply.id}, {"addresses", std::move(addresses)}});
}

HelperRequest decode_request(std::string_view line) {
  return decode(line, [](const json& in) {
    HelperRequest request;
    request.id = in.at("id").get<std::uint64_t>();
    request.context_lines = in.at("context").get<std::int32_t>();
    for (const json& address : in.at("addresses"))
      request.addresses.push_back({address.at("pc").get<std::uintptr_t>(),
                                   address.at("module").get<std::string>(),
                                   address.at("offset").get<std::uintptr_t>()});
    return request;
  });
}

HelperReply decode_reply(std::string_view line) {
  return decode(line, [](const json& in) {
    HelperReply reply;
    reply.id = in.at("id").get<std::uint64_t>();
    for (const json& address : in.at("addresses")) {
      const auto pc = address.at("pc").get<std::uintptr_t>();
      std::vector<SymbolisedFrame> frames;
      for (const json& frame : address.at("frames")) frames.push_back(frame_of(frame, pc));
      reply.addresses.emplace_back(pc, std::move(frames));
    }
    return reply;
  });
}

}  // namespace tracer::detail
