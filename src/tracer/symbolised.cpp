#include "tracer/symbolised.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <string_view>

#include "base/demangle.hpp"
#include "tracer/short_name.hpp"

namespace tracer {

namespace {

std::string hex(std::uintptr_t value) {
  char buffer[2 + 2 * sizeof value + 1];
  std::snprintf(buffer, sizeof buffer, "0x%lx", static_cast<unsigned long>(value));
  return buffer;
}

}  // namespace

std::string SymbolisedFrame::text() const {
  // Appends only: `"literal" + std::string` trips a false -Wrestrict in GCC 12.
  std::string out;
  if (file.empty()) {
    // No path on purpose: parsed frames from system libraries are "unknown"
    // rather than taken for application code.
    out.append("[").append(hex(pc)).append("] ").append(short_function);
    out.append(" +").append(std::to_string(symbol_offset));
    return out;
  }
  out.append(file);
  if (line > 0) out.append(":").append(std::to_string(line));
  out.append(" in '").append(short_function).append("' at ").append(hex(pc));
  return out;
}

std::vector<std::string> SymbolisedTrace::lines() const {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const SymbolisedFrame& frame : frames) out.push_back(frame.text());
  return out;
}

Backtrace SymbolisedTrace::backtrace(const Configuration& config) const {
  Backtrace out;
  out.frames.reserve(frames.size());
  for (const SymbolisedFrame& symbolised : frames) {
    std::optional<std::string> line = symbolised.text();
    for (const auto& filter : config.line_filters) {
      line = filter(std::move(*line));
      if (!line) break;
    }
    if (!line) continue;
    Backtrace::Frame frame = Backtrace::Frame::Parser::parse(*line, config);
    if (symbolised.function != frame.method) frame.full_method = symbolised.function;
    // The preset lines belong to the frame only if a filter left its position alone.
    if (!symbolised.file.empty() && frame.path == symbolised.file &&
        frame.line_number == symbolised.line && symbolised.context_size > 0)
      frame.preset_context(symbolised.context_size, symbolised.context);
    out.frames.push_back(std::move(frame));
  }
  return out;
}

std::vector<std::string> backtrace_lines(const std::exception& e) {
  Trace trace = trace_of(e);
  if (trace.empty()) return {};
  return symbolise_now(trace).lines();
}

[[gnu::noinline]] std::vector<std::string> current_backtrace_lines() {
  return symbolise_now(current_trace(1)).lines();  // from this function's caller
}

void warm_up() {
  // Any trace through the program makes the helper load its debug information.
  symbolise_now(current_trace());
}

std::vector<SymbolisedFrame> symbol_frames(const TraceAddress& address) {
  SymbolisedFrame frame;
  frame.pc = address.pc;
  frame.function = "??";
  std::uintptr_t base = 0;
  if (Dl_info info; ::dladdr(reinterpret_cast<void*>(address.pc), &info) != 0) {
    if (info.dli_sname) {
      frame.function = base::demangle_symbol(info.dli_sname);
      base = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    } else if (info.dli_fname && *info.dli_fname) {
      std::string_view file = info.dli_fname;
      frame.function = std::string(file.substr(file.rfind('/') + 1));
      base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
  }
  frame.short_function = short_name(frame.function);
  frame.symbol_offset = base && base <= address.pc ? address.pc - base : 0;
  return {frame};
}

}  // namespace tracer
