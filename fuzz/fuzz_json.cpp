// The JSON reader and the compact writer: any text either parses or fails with
// one of our own errors (never a library exception); a parsed value is written
// compactly (or refused for nesting deeper than 99) and reads back as exactly
// the same value: same types, same member order, bit-identical floats, and the
// same text when written again.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "skiff/json.hpp"
#include "support/check.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Type = nlohmann::json::value_t;

// Nesting depth: 0 for a scalar, 1 for a container holding only scalars.
int depth(const Json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const Json& child : value) deepest = std::max(deepest, depth(child));
  return deepest + 1;
}

// Strict equality: nlohmann's == calls 1 and 1.0 equal, and 0.0 and -0.0.
bool identical(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Type::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!identical(a[i], b[i])) return false;
      }
      return true;
    }
    case Type::object: {
      if (a.size() != b.size()) return false;
      auto i = a.begin();
      auto j = b.begin();
      for (; i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !identical(i.value(), j.value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// What the reader may produce: signed integers, finite floats, no binary.
void check_kinds(const Json& value) {
  switch (value.type()) {
    case Type::number_unsigned:
      fuzz::fail("the reader produced an unsigned integer: " + value.dump());
    case Type::binary:
    case Type::discarded:
      fuzz::fail("the reader produced a binary or discarded value");
    case Type::number_float:
      if (!std::isfinite(value.get<double>())) fuzz::fail("the reader produced a non-finite float");
      return;
    case Type::array:
    case Type::object:
      for (const Json& child : value) check_kinds(child);
      return;
    default:
      return;
  }
}

// " at line L, column C" at the end of a parse error.
bool ends_with_position(std::string_view message) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  std::string_view rest = message.substr(at + 9);
  auto number = [&rest]() {
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    rest.remove_prefix(n);
    return n > 0;
  };
  if (!number() || !rest.starts_with(", column ")) return false;
  rest.remove_prefix(9);
  return number() && rest.empty();
}

// No whitespace outside strings.
bool compact(std::string_view text) {
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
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
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

Json parse_or_report(std::string_view text, bool& parsed) {
  parsed = false;
  try {
    Json value = skiff::parse_json_text(text);
    parsed = true;
    return value;
  } catch (const errors::JsonParseException& e) {
    if (!ends_with_position(e.what())) fuzz::fail(std::string("no position in: ") + e.what());
  } catch (const errors::ArgumentError& e) {
    const std::string_view message = e.what();
    if (!message.starts_with("Invalid Int64: ") && !message.starts_with("Invalid Float64: ")) {
      fuzz::fail("unexpected ArgumentError: " + std::string(message));
    }
  } catch (const std::exception& e) {
    fuzz::fail("parse raised " + errors::type_name_of(e) + ": " + e.what());
  }
  return Json();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  bool parsed = false;
  const Json value = parse_or_report(input, parsed);
  if (!parsed) return 0;
  check_kinds(value);

  const int nesting = depth(value);
  std::string text;
  try {
    text = skiff::write_json_text(value);
  } catch (const errors::JsonError& e) {
    if (nesting <= 99) fuzz::fail(std::string("write refused a value: ") + e.what());
    if (std::string_view(e.what()) != "Nesting of 100 is too deep") {
      fuzz::fail(std::string("wrong nesting message: ") + e.what());
    }
    return 0;
  } catch (const std::exception& e) {
    fuzz::fail("write raised " + errors::type_name_of(e) + ": " + e.what());
  }
  if (nesting > 99) fuzz::fail("wrote a value nested " + std::to_string(nesting) + " deep");
  if (!compact(text)) fuzz::fail("not compact: " + text);

  bool reparsed = false;
  const Json again = parse_or_report(text, reparsed);
  if (!reparsed) fuzz::fail("written text does not parse: " + errors::inspect(text));
  if (!identical(value, again)) {
    fuzz::fail("value changed: " + errors::inspect(input) + " -> " + errors::inspect(text));
  }
  if (skiff::write_json_text(again) != text) fuzz::fail("second write differs: " + text);
  return 0;
}
