// The query-string parser and the URL-parameter decoder, compared with a plain
// reading of their rules written here; and the query text handed to
// strategies, which must read back as an object of strings holding the last
// value of each name in first-occurrence order. Names and values may hold any
// byte after decoding; the text is valid JSON exactly when they are valid
// UTF-8, since the writer copies other bytes unchanged.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/utf8.hpp"
#include "skiff/form_decoder.hpp"
#include "skiff/json.hpp"
#include "support/check.hpp"

namespace {

using Entries = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Gives -1 for a character that is no hex digit, since 0 is a valid digit value.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass and never rereads its output: "%2541" becomes "%41", not "A".
std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits inside the text. Otherwise only the '%' is copied and the
    // scan goes on behind it, so "%4" at the end and "%zz" stay as they are.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded separator such as "%26" stays part of its name or value.
Entries parse(std::string_view query) {
  Entries entries;
  std::size_t start = 0;
  // Runs one step past the last character, so that the end of the query closes the final pair like
  // a separator.
  for (std::size_t i = 0; i <= query.size(); ++i) {
    if (i < query.size() && query[i] != '&' && query[i] != ';') continue;
    const std::string_view pair = query.substr(start, i - start);
    start = i + 1;
    // "a=1&&b=2" gives two entries, but a lone "=" is not empty and gives an empty name with an
    // empty value.
    if (pair.empty()) continue;
    // Only the first '=' divides: "a=b=c" is "a" with "b=c". Without one, the whole pair is the
    // name and the value is empty.
    const std::size_t equals = pair.find('=');
    std::string name = decode(pair.substr(0, equals), true);
    std::string value =
        equals == std::string_view::npos ? std::string() : decode(pair.substr(equals + 1), true);
    bool found = false;
    // Compares decoded names and keeps first-occurrence order: "b=1&a=2&%62=3" gives b with 1 and
    // 3, then a with 2.
    for (auto& [n, values] : entries) {
      if (n == name) {
        values.push_back(value);
        found = true;
        break;
      }
    }
    if (!found) entries.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
  }
  return entries;
}

void check_query_text(const skiff::QueryParams& params, std::string_view input) {
  const std::string text = skiff::write_query_text(params);
  if (params.empty() && text != "{}") fuzz::fail("empty query text is " + text);
  const auto map = params.to_map();
  // Predicts whether the text must parse; both outcomes are checked against it below.
  bool valid = true;
  for (const auto& [name, value] : map)
    valid = valid && base::utf8::well_formed(name) && base::utf8::well_formed(value);

  nlohmann::ordered_json value;
  try {
    value = skiff::parse_json_text(text);
  } catch (const errors::JsonParseException& e) {
    if (valid) fuzz::fail("query text does not parse: " + errors::inspect(text) + ": " + e.what());
    return;
  } catch (const std::exception& e) {
    fuzz::fail("query text parse raised " + errors::type_name_of(e) + ": " + e.what());
  }
  if (!valid) fuzz::fail("query text with invalid UTF-8 parsed: " + errors::inspect(text));
  if (!value.is_object() || value.size() != map.size()) {
    fuzz::fail("query text is not one member per name: " + errors::inspect(input));
  }
  // Compares by position, which also checks the order, because ordered_json iterates in insertion
  // order. is_string() comes before get_ref, which throws on another type.
  std::size_t i = 0;
  for (auto it = value.begin(); it != value.end(); ++it, ++i) {
    if (it.key() != map[i].first || !it.value().is_string() ||
        it.value().get_ref<const std::string&>() != map[i].second) {
      fuzz::fail("query text member " + std::to_string(i) + " differs for " +
                 errors::inspect(input));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Here '+' stays a plus sign; only the query parser turns it into a space.
  if (skiff::unescape_url_param(input) != decode(input, false)) {
    fuzz::fail("unescape_url_param differs for " + errors::inspect(input));
  }

  const skiff::QueryParams params = skiff::parse_part(input);
  const Entries expected = parse(input);
  if (params.entries() != expected) fuzz::fail("parse_part differs for " + errors::inspect(input));
  // The comparison above covers the stored list; this one covers access by name, including
  // repeated values in their order.
  for (const auto& [name, values] : expected) {
    if (!params.contains(name) || params.values(name) != values) {
      fuzz::fail("lookup of " + errors::inspect(name) + " differs for " + errors::inspect(input));
    }
  }
  check_query_text(params, input);
  return 0;
}
