#include "base/escape.hpp"

#include <array>
#include <cstdint>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace base {

namespace {

// The one-letter escapes and the forms that use each.
struct LetterEscape {
  char byte;
  char letter;
  bool json;
  bool inspect;
  bool printable;
};
// clang-format off
constexpr LetterEscape kLetterEscapes[] = {
    // byte   letter  json   inspect printable
    {'"',     '"',    true,  true,   false},
    {'\\',    '\\',   true,  true,   false},
    {'\b',    'b',    true,  true,   true},
    {'\t',    't',    true,  true,   true},
    {'\n',    'n',    true,  true,   true},
    {'\f',    'f',    true,  true,   true},
    {'\r',    'r',    true,  true,   true},
    {'\v',    'v',    false, true,   true},
    {'\a',    'a',    false, true,   true},
    {'\x1b',  'e',    false, true,   true},
};
// clang-format on

// Marks an ASCII byte written as \u00XX.
constexpr char kUnicodeEscape = 'u';

// How one form writes each ASCII byte: 0 for as it is, else the letter after
// the backslash.
struct Rules {
  std::array<char, 128> ascii{};
  std::string_view hex_digits;
  bool checks_utf8 = false;
};

constexpr Rules make_rules(bool LetterEscape::*uses, std::string_view hex_digits,
                           bool checks_utf8) {
  Rules rules{{}, hex_digits, checks_utf8};
  for (int c = 0; c < 128; ++c)
    if (is_control(static_cast<char>(c))) rules.ascii[c] = kUnicodeEscape;
  for (const LetterEscape& e : kLetterEscapes)
    if (e.*uses) rules.ascii[static_cast<unsigned char>(e.byte)] = e.letter;
  return rules;
}

// Indexed by Escapes.
constexpr Rules kRules[] = {
    make_rules(&LetterEscape::json, kLowerHexDigits, false),
    make_rules(&LetterEscape::inspect, kUpperHexDigits, false),
    make_rules(&LetterEscape::printable, kUpperHexDigits, true),
};

void append_hex(std::string& out, std::string_view prefix, std::uint32_t value, int digits,
                std::string_view hex_digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += hex_digits[(value >> shift) & 0xF];
}

}  // namespace

// Unescaped runs are appended whole: most text has nothing to escape.
void append_escaped(std::string& out, std::string_view text, Escapes form) {
  const Rules& rules = kRules[static_cast<int>(form)];
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    utf8::Char ch{c, 1};
    if (c >= 0x80 && rules.checks_utf8) ch = utf8::decode(text, i);
    const bool kept = c < 0x80 ? rules.ascii[c] == 0
                               : !rules.checks_utf8 || (ch.well_formed() && ch.code >= 0xA0);
    if (!kept) {
      out.append(text, run_start, i - run_start);
      if (c < 0x80 && rules.ascii[c] != kUnicodeEscape)
        (out += '\\') += rules.ascii[c];
      else if (!ch.well_formed())
        append_hex(out, "\\x", c, 2, rules.hex_digits);
      else  // a control, C1 ones included
        append_hex(out, "\\u", ch.code, 4, rules.hex_digits);
      run_start = i + ch.size;
    }
    i += ch.size;
  }
  out.append(text, run_start, text.size() - run_start);
}

std::string escape(std::string_view text, Escapes form) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, form);
  return out;
}

}  // namespace base
