// Reading JSON request bodies and writing the compact JSON texts handed to
// strategies. The reader keeps member order, stores integers as 64-bit signed
// values and floats as doubles, and turns every failure into one of the named
// error kinds; the writer produces one exact compact form for every value.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace skiff {

// Parses exactly one JSON value, optionally surrounded by whitespace.
// Throws errors::JsonParseException for malformed text or nesting deeper than
// 512 (the text ends with " at line L, column C"), errors::ArgumentError for
// "Invalid Int64: <literal>" and "Invalid Float64: <literal>".
nlohmann::ordered_json parse_json_text(std::string_view text);

// Writes `value` compactly: no whitespace outside strings, members in order,
// floats in their shortest round-trip digits. Throws errors::JsonError for
// containers nested deeper than 99, NaN and infinities.
std::string write_json_text(const nlohmann::ordered_json& value);

// Appends `text` as a JSON string literal (quotes included) to `out`.
void append_json_string(std::string& out, std::string_view text);

// Appends the JSON form of a finite double ("0.02", "2.0", "1.0e+20").
// Throws errors::JsonError for NaN and infinities.
void append_json_float(std::string& out, double value);

}  // namespace skiff
