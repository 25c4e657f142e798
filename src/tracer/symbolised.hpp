// A trace turned into frames: source position, function name (whole and
// short) and the source lines around each frame, ready for the log and the
// developer page without reading anything more.
//
//   tracer::SymbolisedTrace trace = co_await tracer::symbolise(tracer::trace_of(e));
//   for (const auto& line : trace.lines()) log("  from " + line);
//   auto frames = trace.backtrace().frames;  // parsed, contexts preset
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tracer/backtrace.hpp"
#include "tracer/capture.hpp"

namespace tracer {

struct SymbolisedFrame {
  std::uintptr_t pc = 0;
  std::string file;  // "" for a frame known by its symbol only
  std::int32_t line = 0;
  std::string function;              // demangled; "??" when unknown
  std::string short_function;        // short_name(function)
  std::uintptr_t symbol_offset = 0;  // pc less the symbol's start, for symbol frames
  // The source lines around `line`, of `context_size` lines each side, when
  // the file could be read.
  std::int32_t context_size = 0;
  std::optional<Backtrace::Frame::Context> context;

  // `file:line in 'short name' at 0x…`, or `[0x…] short name +offset`.
  std::string text() const;
};

struct SymbolisedTrace {
  std::vector<SymbolisedFrame> frames;  // inlined calls included, innermost first

  std::vector<std::string> lines() const;
  // The frames as the parser reads their lines (the configuration's filters
  // applied), each with its whole function name and its source lines preset,
  // so that Frame::context answers from memory.
  Backtrace backtrace(const Configuration& config = configuration()) const;
};

// How long symbolise_now waits for the helper: nobody else is waiting then.
inline constexpr std::chrono::milliseconds kSymboliseNowTimeout{5000};

// The frames of `trace` (see tracer/symboliser.hpp), blocking the calling
// thread: only where nothing is served (the program's last report, tools,
// tests). It has a helper of its own.
SymbolisedTrace symbolise_now(const Trace& trace);

// Frames from the loaded objects' exported symbols only, found in memory
// (dladdr): what a trace shows when the helper cannot answer.
std::vector<SymbolisedFrame> symbol_frames(const TraceAddress& address);

}  // namespace tracer
