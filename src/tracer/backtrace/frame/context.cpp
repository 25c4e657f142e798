/*
 * Reads the source lines around a frame from disk and numbers them for display. A lookup first
 * tries the frame's cache, keyed by size, and otherwise streams the file in chunks, counting lines
 * from 1 and keeping those in the window. A window found is cached; presets go into the same cache
 * and so take the place of a read.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "tracer/backtrace.hpp"

namespace tracer {

std::map<std::int64_t, std::string> Backtrace::Frame::Context::to_h() const {
  std::map<std::int64_t, std::string> lines;
  std::int64_t number = std::int64_t{line_number} - static_cast<std::int64_t>(lines_before.size());
  for (const auto& text : lines_before) lines.emplace(number++, text);
  lines.emplace(number++, line_text);
  for (const auto& text : lines_after) lines.emplace(number++, text);
  return lines;
}

std::optional<Backtrace::Frame::Context> Backtrace::Frame::context(
    std::optional<std::int32_t> size) const {
  if (!size) size = configuration().context_lines;
  if (!size || *size <= 0) return std::nullopt;
  // An entry may itself hold nothing; that is returned too, without touching the file.
  if (auto cached = context_cache_.find(*size); cached != context_cache_.end())
    return cached->second;
  if (!path || !line_number || *line_number < 1) return std::nullopt;

  // Only regular files: a FIFO or device named in a trace would block or never
  // end (O_NONBLOCK keeps the open itself from waiting for a FIFO writer).
  base::UniqueFd file = base::open(*path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
#ifdef TRACER_SOURCE_DIR
  // Our own frames name paths relative to the checkout the program was built
  // from; find them there when the program runs from another folder.
  if (!file && !path->empty() && path->front() != '/') {
    const std::string in_checkout = std::string(TRACER_SOURCE_DIR) + "/" + *path;
    file = base::open(in_checkout, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
#endif
  if (!file) return std::nullopt;
  struct stat info;
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

  const std::int64_t target = *line_number;
  const std::int64_t first = target - *size;
  const std::int64_t last = target + *size;
  Context found;
  bool seen = false;
  std::int64_t number = 0;
  auto take = [&](std::string_view line) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (number >= first && number < target) {
      found.lines_before.emplace_back(line);
    } else if (number == target) {
      found.line_text = std::string(line);
      seen = true;
    } else if (number > target && number <= last) {
      found.lines_after.emplace_back(line);
    }
  };

  std::string pending;  // an incomplete last line carried to the next read
  char buffer[65536];
  while (true) {
    const ssize_t got = base::read(file.get(), buffer, sizeof buffer);
    // Unlike a failed open, which gives nothing, a failed read raises.
    if (got < 0) {
      throw errors::IOError("Error reading file: " + errors::inspect(*path) + ": " +
                            std::strerror(errno));
    }
    if (got == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    while (true) {
      auto newline = chunk.find('\n');
      // A line may straddle reads: "ab" then "c\n" reaches take once, as "abc", so the count stays
      // right.
      if (newline == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      if (pending.empty()) {
        take(chunk.substr(0, newline));
      } else {
        pending.append(chunk.substr(0, newline));
        take(pending);
        pending.clear();
      }
      chunk.remove_prefix(newline + 1);
    }
  }
  // Counts a last line that has no newline; a file ending in "\n" gains no extra empty line.
  if (!pending.empty()) take(pending);

  if (!seen) return std::nullopt;
  found.line_number = *line_number;
  return context_cache_.emplace(*size, std::move(found)).first->second;
}

void Backtrace::Frame::preset_context(std::int32_t size, std::optional<Context> context) {
  context_cache_.insert_or_assign(size, std::move(context));
}

}  // namespace tracer
