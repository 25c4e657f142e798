// The backtrace parser over the lines of the input: the only failure it may
// raise is the ArgumentError naming the first line it cannot read; the frames
// it returns have a method that is not blank, a path that is absent or not
// blank, and numbers that are not negative; and it agrees line by line with
// the one-line parser. Frame contexts are not asked for: they read the files
// that frames name, and backtrace paths come from the debug information, not
// from clients.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "support/check.hpp"
#include "tracer/backtrace.hpp"

namespace {

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

std::vector<std::string> split_lines(std::string_view input) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    lines.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The lines that survive the configuration's filters, as the parser sees them.
std::vector<std::string> filtered(const std::vector<std::string>& lines,
                                  const tracer::Configuration& config) {
  std::vector<std::string> kept_lines;
  for (const auto& line : lines) {
    std::optional<std::string> kept = line;
    for (const auto& filter : config.line_filters) {
      kept = filter(std::move(*kept));
      if (!kept) break;
    }
    if (kept) kept_lines.push_back(std::move(*kept));
  }
  return kept_lines;
}

void check_frame(const tracer::Backtrace::Frame& frame, const std::string& line) {
  const std::string where = " for line " + errors::inspect(line);
  if (frame.method.empty() || blank(frame.method)) fuzz::fail("blank method" + where);
  if (frame.path && blank(*frame.path)) fuzz::fail("blank path" + where);
  if (frame.line_number && *frame.line_number < 0) fuzz::fail("negative line" + where);
  if (frame.column && *frame.column < 0) fuzz::fail("negative column" + where);
  // Derived values must not fail for any frame.
  (void)frame.relative_path();
  (void)frame.under_src_path();
  (void)frame.library_name();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = split_lines(input);
  const tracer::Configuration& config = tracer::configuration();
  const std::vector<std::string> kept = filtered(lines, config);

  // The first kept line that the one-line parser cannot read, if any.
  std::optional<std::string> unreadable;
  std::vector<tracer::Backtrace::Frame> expected;
  for (const auto& line : kept) {
    auto frame = tracer::Backtrace::Frame::Parser::parse_optional(line, config);
    if (!frame) {
      unreadable = line;
      break;
    }
    expected.push_back(std::move(*frame));
  }

  tracer::Backtrace backtrace;
  try {
    backtrace = tracer::parse(lines);
  } catch (const errors::ArgumentError& e) {
    if (!unreadable) fuzz::fail(std::string("unexpected parse failure: ") + e.what());
    if (e.what() != "Error parsing line: " + errors::inspect(*unreadable)) {
      fuzz::fail(std::string("wrong failure message: ") + e.what());
    }
    return 0;
  } catch (const std::exception& e) {
    fuzz::fail("parse raised " + errors::type_name_of(e) + ": " + e.what());
  }
  if (unreadable) fuzz::fail("parse accepted the line " + errors::inspect(*unreadable));

  if (backtrace.frames.size() != kept.size()) fuzz::fail("one frame per kept line expected");
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& frame = backtrace.frames[i];
    check_frame(frame, kept[i]);
    const auto& single = expected[i];
    if (frame.method != single.method || frame.path != single.path ||
        frame.line_number != single.line_number || frame.column != single.column) {
      fuzz::fail("parse and the one-line parser differ" + std::string(" for line ") +
                 errors::inspect(kept[i]));
    }
  }
  return 0;
}
