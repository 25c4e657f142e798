// Settings of the backtrace parser: where the application lives, how many
// source lines a frame's context holds, which lines to drop, and the fixed
// patterns that read one backtrace line each. One shared instance serves the
// whole process; tests may build their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tracer/regex.hpp"

namespace tracer {

class Configuration {
 public:
  // Takes a line and returns it (possibly changed), or nothing to drop it.
  using LineFilter = std::function<std::optional<std::string>(std::string line)>;

  // Unanchored: a line in which it matches anywhere is dropped before parsing.
  // Besides the generic alternatives it names the C++ exception machinery
  // (__cxa_throw, __cxa_rethrow, _Unwind_RaiseException, ...).
  static const Regex IGNORED_LINES_PATTERN;
  // The address group, case-insensitive; embedded in three of LINE_PATTERNS.
  static const Regex ADDR_FORMAT;
  // Tried in order; the first that matches a line wins.
  static const std::array<Regex, 4> LINE_PATTERNS;

  // src_path is the working directory at this moment (absent if unknown).
  Configuration();

  std::optional<std::string> src_path;
  std::optional<std::int32_t> context_lines = 5;
  Regex app_path_pattern;  // kept for completeness; nothing consults it
  Regex lib_path_pattern;
  // Holds one filter that drops lines matched by IGNORED_LINES_PATTERN.
  std::vector<LineFilter> line_filters;
};

// The shared configuration, created on the first call and never freed.
Configuration& configuration();

}  // namespace tracer
