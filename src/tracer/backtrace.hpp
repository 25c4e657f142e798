// The parsed form of a stack trace: frames with method, source path, line and
// column, each able to name its path relative to the application root, the
// library it lies in, and the source lines around it read from disk.
//
//   tracer::Backtrace bt = tracer::parse(tracer::backtrace_lines(e));
//   for (const auto& frame : bt.frames)
//     if (auto ctx = frame.context()) ctx->to_h();  // {line number -> text}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracer/configuration.hpp"

namespace tracer {

class Backtrace {
 public:
  class Frame {
   public:
    // The source around one frame.
    struct Context {
      std::int32_t line_number = 0;
      std::string line_text;  // the frame's own line, without its terminator
      std::vector<std::string> lines_before;
      std::vector<std::string> lines_after;

      // Line number -> text, from the first line before to the last line after.
      std::map<std::int64_t, std::string> to_h() const;
    };

    // Reads one backtrace line with Configuration::LINE_PATTERNS.
    class Parser {
     public:
      // A frame, or nothing when no pattern matches or the method is blank.
      static std::optional<Frame> parse_optional(std::string_view line,
                                                 const Configuration& config);
      // Like parse_optional but raises errors::ArgumentError
      // ("Error parsing line: " + the quoted line) instead of giving nothing.
      static Frame parse(std::string_view line, const Configuration& config);
    };

    // `configuration` null means the shared one, looked up on first use.
    explicit Frame(std::string method, std::optional<std::string> path = std::nullopt,
                   std::optional<std::int32_t> line_number = std::nullopt,
                   std::optional<std::int32_t> column = std::nullopt,
                   const Configuration* configuration = nullptr);

    std::string method;
    // The whole function name when `method` is its short form.
    std::optional<std::string> full_method;
    std::optional<std::string> path;
    std::optional<std::int32_t> line_number;
    std::optional<std::int32_t> column;

    const Configuration& configuration() const;

    // `path` relative to the configuration's src_path: relative paths as they
    // are, absolute paths inside src_path with the root removed, else nothing.
    std::optional<std::string> relative_path() const;
    // Whether `path` begins with src_path (a plain prefix test).
    bool under_src_path() const;
    // The `name` capture of lib_path_pattern on the relative path.
    std::optional<std::string> library_name() const;
    // The lines around the frame's line, `size` before and after (default:
    // the configuration's context_lines); nothing when the size is not
    // positive, the file is unreadable or shorter than the line. The file is
    // read once per size; later calls answer from the cache.
    std::optional<Context> context(std::optional<std::int32_t> size = std::nullopt) const;
    // Gives the frame its context of `size` lines (or the lack of one), read
    // elsewhere: context(size) then answers from memory.
    void preset_context(std::int32_t size, std::optional<Context> context);

   private:
    mutable const Configuration* configuration_;
    // By size; only grows. Only presets hold "none": a failed read is tried again.
    mutable std::map<std::int32_t, std::optional<Context>> context_cache_;
  };

  // Filters and parses a list of lines; the first unreadable line raises.
  class Parser {
   public:
    static Backtrace parse(const std::vector<std::string>& lines,
                           const Configuration& config = configuration());
  };

  std::vector<Frame> frames;
};

// Same as Backtrace::Parser::parse.
Backtrace parse(const std::vector<std::string>& lines,
                const Configuration& config = configuration());

// The label the error page gives frames inside the C++ standard library.
inline constexpr std::string_view kRuntimeLabel = "C++";

// Whether `path` lies in the C++ standard library: it contains "/c++/" (the
// installed headers, /usr/include/c++/12/...) or "/libstdc++-v3/" (its sources),
// or lies among the system headers under /usr/include/ (Boost, the C library).
bool in_runtime_library(std::string_view path);

}  // namespace tracer
