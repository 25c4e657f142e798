#include "tracer/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <mutex>

#include "base/errors.hpp"

namespace tracer {

namespace detail {

struct RegexCode {
  std::string source;
  uint32_t flags = 0;
  std::once_flag compiled;
  pcre2_code* code = nullptr;
  std::string error;  // PCRE2's reason when `code` is null

  ~RegexCode() { pcre2_code_free(code); }
};

}  // namespace detail

namespace {

std::string compile_error(int code, PCRE2_SIZE offset) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(code, buffer, sizeof buffer);
  return std::string(reinterpret_cast<const char*>(buffer)) + " at offset " +
         std::to_string(offset);
}

// The compiled pattern, compiled by whichever copy asks first.
const pcre2_code* compiled(detail::RegexCode& code) {
  std::call_once(code.compiled, [&code] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(code.source.data()), code.source.size(),
                              code.flags, &error, &offset, nullptr);
    if (!code.code) {
      code.error = compile_error(error, offset);
      return;
    }
    // JIT is an optimisation only: the interpreter answers the same when it fails.
    pcre2_jit_compile(code.code, PCRE2_JIT_COMPLETE);
  });
  if (!code.code) throw errors::ArgumentError(code.error);
  return code.code;
}

}  // namespace

Regex::Regex(std::string_view pattern, Options options)
    : code_(std::make_shared<detail::RegexCode>()), options_(options) {
  code_->source = std::string(pattern);
  // UTF so that `.` and classes see characters; invalid UTF-8 in a subject
  // (a mangled name, a binary path) must not make a match fail.
  code_->flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options & kIgnoreCase) code_->flags |= PCRE2_CASELESS;
  if (!(options & kDeferred)) compiled(*code_);
}

const std::string& Regex::source() const noexcept { return code_->source; }

bool Regex::search(std::string_view text) const { return find(text, false).has_value(); }

std::optional<Regex::Match> Regex::match(std::string_view text) const { return find(text, true); }

std::optional<Regex::Match> Regex::find(std::string_view text, bool from_start) const {
  const pcre2_code* code = compiled(*code_);
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
  if (!data) throw std::bad_alloc();
  // A search tries start positions from the left, so a match anchored at 0
  // exists exactly when the search's first match starts at 0. Searching keeps
  // the JIT code usable, which PCRE2_ANCHORED at match time would not.
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                       data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(rc, buffer, sizeof buffer);
    throw errors::RuntimeError(reinterpret_cast<const char*>(buffer));
  }
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  if (from_start && ovector[0] != 0) return std::nullopt;
  Match match;
  match.code_ = code_;
  match.subject_ = text;
  uint32_t pairs = pcre2_get_ovector_count(data.get());
  match.offsets_.assign(ovector, ovector + 2 * pairs);
  return match;
}

std::optional<std::string_view> Regex::Match::named(std::string_view name) const {
  std::string key(name);
  int number =
      pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (number < 0) return std::nullopt;
  std::size_t index = static_cast<std::size_t>(number) * 2;
  if (index + 1 >= offsets_.size() || offsets_[index] == PCRE2_UNSET) return std::nullopt;
  return subject_.substr(offsets_[index], offsets_[index + 1] - offsets_[index]);
}

}  // namespace tracer
