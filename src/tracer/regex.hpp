// A compiled PCRE2 regular expression with named groups, kept behind a light
// header so that pcre2.h stays out of everything that includes the tracer.
//
//   tracer::Regex re("^lib/(?<name>[^/]+)/");
//   if (auto m = re.match("lib/foo/x.cpp")) m->named("name");  // "foo"
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tracer {

namespace detail {
struct RegexCode;
}

class Regex {
 public:
  enum Options : unsigned {
    kNone = 0,
    kIgnoreCase = 1u << 0,
    // Compiled on first use instead of by the constructor, which then raises
    // no compile error: for the program's fixed patterns, so that a process
    // that never parses a backtrace never runs (or maps the pages of) PCRE2.
    kDeferred = 1u << 1,
  };
  friend constexpr Options operator|(Options a, Options b) {
    return static_cast<Options>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
  }

  // The captures of one successful match; views into the matched text, which
  // must outlive the match.
  class Match {
   public:
    // The text of a named group, or nothing when the group did not take part
    // or the pattern has no group of that name.
    std::optional<std::string_view> named(std::string_view name) const;

   private:
    friend class Regex;
    std::shared_ptr<const detail::RegexCode> code_;
    std::string_view subject_;
    std::vector<std::size_t> offsets_;
  };

  // Compiles `pattern` (UTF-8, PCRE2 syntax); raises errors::ArgumentError
  // with PCRE2's message and offset when it does not compile (with kDeferred,
  // every search or match does).
  explicit Regex(std::string_view pattern, Options options = kNone);

  const std::string& source() const noexcept;
  Options options() const noexcept { return options_; }

  // Whether the pattern matches anywhere in `text`.
  bool search(std::string_view text) const;
  // A match that starts at the first character of `text`, or nothing.
  std::optional<Match> match(std::string_view text) const;

 private:
  std::optional<Match> find(std::string_view text, bool from_start) const;

  std::shared_ptr<detail::RegexCode> code_;  // shared: compiled once, then immutable
  Options options_;
};

}  // namespace tracer
