#include "skiff/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/escape.hpp"
#include "base/utf8.hpp"

namespace skiff {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kMaxReadDepth = 512;
constexpr int kMaxWriteDepth = 99;

// " at line L, column C" for the byte at `offset` (text.size() stands for the
// end of input); lines and columns count from 1, columns in bytes.
std::string position_suffix(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// Offset of the bracket that opens the container at `target_depth`. Only
// called once the parser has accepted everything before that bracket, so a
// plain scan that skips strings finds it.
std::size_t opener_offset(std::string_view text, int target_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth == target_depth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

bool is_integer_literal(std::string_view literal) {
  return literal.find_first_of(".eE") == std::string_view::npos;
}

[[noreturn]] void throw_number_error(std::string_view literal) {
  throw errors::ArgumentError(
      (is_integer_literal(literal) ? "Invalid Int64: " : "Invalid Float64: ") +
      std::string(literal));
}

// Shows a token in an error message; long string tokens are cut short at a
// character boundary so the message stays readable.
std::string quote_token(std::string_view token) {
  constexpr std::size_t kMax = 40;
  std::string shown;
  if (token.size() <= kMax) {
    shown = token;
  } else {
    std::size_t cut = kMax - 3;
    while (cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xC0) == 0x80) --cut;
    shown = std::string(token.substr(0, cut)) + "...";
  }
  return "'" + shown + "'";
}

// Names the byte at `offset`: a printable ASCII character, a whole well-formed
// UTF-8 character, or the byte's value.
std::string describe_char_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return "Unexpected end of input";
  const auto c = static_cast<unsigned char>(text[offset]);
  const base::utf8::Char ch = base::utf8::decode(text, offset);
  if ((c > 0x20 && c < 0x7F) || (c >= 0x80 && ch.well_formed())) {
    return "Unexpected char '" + std::string(text.substr(offset, ch.size)) + "'";
  }
  return std::string("Unexpected byte 0x") + base::kLowerHexDigits[c >> 4] +
         base::kLowerHexDigits[c & 0xF];
}

// Rewrites the reader's syntax error into a message of our own. The reader's
// text looks like "[json.exception.parse_error.101] parse error at line 1,
// column 4: syntax error while parsing value - <detail>[; last read: '...']
// [; expected ...]"; only <detail> is used, the position is recomputed.
//
// `offset` is the offset of the last byte read; for a whole token that was not
// expected it is moved back to the token's first byte.
std::string describe_syntax_error(std::string_view what, std::string_view token,
                                  std::string_view text, std::size_t& offset) {
  std::size_t start = what.find("syntax error");
  if (start != std::string_view::npos) start = what.find(" - ", start);
  if (start == std::string_view::npos) return "Invalid JSON";
  start += 3;
  std::size_t end = what.find("; last read: '", start);
  const bool lexer_error = end != std::string_view::npos;
  if (!lexer_error) end = what.find("; expected ", start);
  const std::string_view detail =
      what.substr(start, end == std::string_view::npos ? end : end - start);

  if (lexer_error) {
    if (detail == "invalid literal") return describe_char_at(text, offset);
    if (detail == "invalid string: missing closing quote") return "Unterminated string";
    std::string message(detail);
    if (!message.empty()) message[0] = static_cast<char>(std::toupper(message[0]));
    return message;
  }
  constexpr std::string_view kUnexpected = "unexpected ";
  if (detail.substr(0, kUnexpected.size()) != kUnexpected) return "Invalid JSON";
  const std::string_view kind = detail.substr(kUnexpected.size());
  if (kind == "end of input") return "Unexpected end of input";
  if (kind == "number literal" || kind == "string literal") {
    // The reader starts these tokens afresh, and a well-formed one holds no
    // byte it would escape, so `token` is exactly the token's text.
    if (!token.empty() && token.size() <= offset + 1) offset -= token.size() - 1;
    return "Unexpected token " + quote_token(token);
  }
  constexpr std::string_view kLiteral = " literal";  // true, false, null
  if (kind.size() > kLiteral.size() && kind.ends_with(kLiteral)) {
    const std::string_view literal = kind.substr(0, kind.size() - kLiteral.size());
    if (literal.size() <= offset + 1) offset -= literal.size() - 1;
    return "Unexpected token '" + std::string(literal) + "'";
  }
  return "Unexpected token " + std::string(kind);  // already quoted: '}' ',' ...
}

// Builds the value through the library's DOM builder while checking what the
// builder alone does not: nesting depth, 64-bit integer range and float range.
// Every failure is thrown from here as one of our own errors.
class CheckedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  CheckedBuilder(Json& root, std::string_view text) : Base(root, false), text_(text) {}

  bool number_unsigned(number_unsigned_t value) {
    // Non-negative integer literals arrive here; only the signed range is allowed.
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      // JSON integers have no leading zeros or sign, so the literal is the value's digits.
      throw_number_error(std::to_string(value));
    }
    return Base::number_integer(static_cast<number_integer_t>(value));
  }

  bool number_float(number_float_t value, const string_t& literal) {
    // Integer literals beyond the 64-bit range fall back to floats in the lexer.
    if (is_integer_literal(literal)) throw_number_error(literal);
    return Base::number_float(value, literal);
  }

  bool start_object(std::size_t length) {
    enter();
    return Base::start_object(length);
  }

  bool end_object() {
    --depth_;
    return Base::end_object();
  }

  bool start_array(std::size_t length) {
    enter();
    return Base::start_array(length);
  }

  bool end_array() {
    --depth_;
    return Base::end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    // The one range error of the text parser: a number that overflows a double.
    if constexpr (std::is_same_v<Exception, nlohmann::detail::out_of_range>)
      throw_number_error(token);
    // `position` counts the bytes read including the offending one (the end of
    // input counts as one byte).
    std::size_t offset = position > 0 ? position - 1 : 0;
    std::string message = describe_syntax_error(error.what(), token, text_, offset);
    throw errors::JsonParseException(message + position_suffix(text_, offset));
  }

 private:
  void enter() {
    if (++depth_ > kMaxReadDepth) {
      throw errors::JsonParseException("Nesting of " + std::to_string(depth_) + " is too deep" +
                                       position_suffix(text_, opener_offset(text_, depth_)));
    }
  }

  std::string_view text_;
  int depth_ = 0;
};

void append_integer(std::string& out, auto value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_value(std::string& out, const Json& value, int depth) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      return;
    case Type::boolean:
      out += *value.get_ptr<const Json::boolean_t*>() ? "true" : "false";
      return;
    case Type::number_integer:
      append_integer(out, *value.get_ptr<const Json::number_integer_t*>());
      return;
    case Type::number_unsigned:
      append_integer(out, *value.get_ptr<const Json::number_unsigned_t*>());
      return;
    case Type::number_float:
      append_json_float(out, *value.get_ptr<const Json::number_float_t*>());
      return;
    case Type::string:
      append_json_string(out, *value.get_ptr<const Json::string_t*>());
      return;
    case Type::array:
    case Type::object:
      break;
    case Type::binary:
    case Type::discarded:
      throw errors::JsonError("Value not allowed in JSON");
  }

  if (depth + 1 > kMaxWriteDepth) {
    throw errors::JsonError("Nesting of " + std::to_string(depth + 1) + " is too deep");
  }
  bool first = true;
  if (value.is_array()) {
    out += '[';
    for (const Json& element : *value.get_ptr<const Json::array_t*>()) {
      if (!first) out += ',';
      first = false;
      append_value(out, element, depth + 1);
    }
    out += ']';
  } else {
    out += '{';
    for (const auto& [name, member] : *value.get_ptr<const Json::object_t*>()) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, name);
      out += ':';
      append_value(out, member, depth + 1);
    }
    out += '}';
  }
}

}  // namespace

nlohmann::ordered_json parse_json_text(std::string_view text) {
  // The library skips a UTF-8 byte order mark silently; it is not whitespace,
  // so the text would not be one JSON value.
  if (text.starts_with("\xEF\xBB\xBF")) {
    throw errors::JsonParseException(describe_char_at(text, 0) + position_suffix(text, 0));
  }
  Json root;
  CheckedBuilder builder(root, text);
  try {
    Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                    /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    // Not expected from text input; kept so that none of the library's own
    // exceptions leave this unit.
    throw errors::JsonParseException(std::string("Invalid JSON: ") + e.what());
  }
  return root;
}

std::string write_json_text(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value, 0);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  base::append_escaped(out, text, base::Escapes::kJson);
  out += '"';
}

void append_json_float(std::string& out, double value) {
  if (std::isnan(value)) throw errors::JsonError("NaN not allowed in JSON");
  if (std::isinf(value)) throw errors::JsonError("Infinity not allowed in JSON");
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }

  // Shortest round-trip digits in the form d[.ddd]e±x; value = 0.d1...dn × 10^p
  // with p = x + 1.
  char sci[32];
  const char* sci_end =
      std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* e = std::find(static_cast<const char*>(sci), sci_end, 'e');
  char digits[24];
  int n = 0;
  for (const char* c = sci; c < e; ++c) {
    if (*c != '.') digits[n++] = *c;
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  const char* exponent_start = e + 1;
  if (*exponent_start == '+') ++exponent_start;
  int exponent = 0;
  std::from_chars(exponent_start, sci_end, exponent);
  const int p = exponent + 1;

  if (p >= -3 && p <= 15) {
    if (p <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-p), '0');
      out.append(digits, n);
    } else if (p < n) {
      out.append(digits, p);
      out += '.';
      out.append(digits + p, n - p);
    } else {
      out.append(digits, n);
      out.append(static_cast<std::size_t>(p - n), '0');
      out += ".0";
    }
    return;
  }
  out += digits[0];
  out += '.';
  if (n > 1) {
    out.append(digits + 1, n - 1);
  } else {
    out += '0';
  }
  out += 'e';
  if (p > 0) out += '+';
  append_integer(out, p - 1);
}

}  // namespace skiff
