/*
 * Builds a backtrace by passing each line through the configured filters, then parsing what is
 * left, in input order.
 */
#include "tracer/backtrace.hpp"

namespace tracer {

Backtrace Backtrace::Parser::parse(const std::vector<std::string>& lines,
                                   const Configuration& config) {
  Backtrace backtrace;
  backtrace.frames.reserve(lines.size());
  for (const auto& line : lines) {
    std::optional<std::string> kept = line;
    for (const auto& filter : config.line_filters) {
      // Each filter receives the previous one's output; an empty result drops the line and must
      // stop the loop before the next dereference.
      kept = filter(std::move(*kept));
      if (!kept) break;
    }
    if (kept) backtrace.frames.push_back(Frame::Parser::parse(*kept, config));
  }
  return backtrace;
}

Backtrace parse(const std::vector<std::string>& lines, const Configuration& config) {
  return Backtrace::Parser::parse(lines, config);
}

}  // namespace tracer
