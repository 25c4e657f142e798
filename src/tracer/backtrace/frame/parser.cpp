/*
 * Turns one backtrace line into a frame by trying the configured patterns in order. The method is
 * required, while a file, line or column that is missing or unusable is left absent.
 */
#include <charconv>

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "tracer/backtrace.hpp"

namespace tracer {

namespace {

std::optional<std::string> present(std::optional<std::string_view> capture) {
  // Trimming only decides whether the text is blank; the capture is returned with its spaces.
  if (!capture || base::trim(*capture).empty()) return std::nullopt;
  return std::string(*capture);
}

// Absent when the group did not take part or the number does not fit.
std::optional<std::int32_t> number(std::optional<std::string_view> capture) {
  if (!capture || capture->empty()) return std::nullopt;
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(capture->data(), capture->data() + capture->size(), value);
  // The whole capture must be digits that fit: "12x" and "99999999999" both give nothing.
  if (error != std::errc() || end != capture->data() + capture->size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Backtrace::Frame> Backtrace::Frame::Parser::parse_optional(
    std::string_view line, const Configuration& config) {
  for (const auto& pattern : Configuration::LINE_PATTERNS) {
    auto match = pattern.match(line);
    if (!match) continue;
    auto method = present(match->named("method"));
    // The first pattern that matches decides; a blank method does not fall through to later ones.
    if (!method) return std::nullopt;
    // The frame keeps a pointer to config, which must outlive it.
    return Frame(std::move(*method), present(match->named("file")), number(match->named("line")),
                 number(match->named("col")), &config);
  }
  return std::nullopt;
}

Backtrace::Frame Backtrace::Frame::Parser::parse(std::string_view line,
                                                 const Configuration& config) {
  if (auto frame = parse_optional(line, config)) return std::move(*frame);
  throw errors::ArgumentError("Error parsing line: " + errors::inspect(line));
}

}  // namespace tracer
