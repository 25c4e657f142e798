// Percent-encoding (RFC 3986 2.1) in the two forms URLs use here: URL path
// text, and application/x-www-form-urlencoded text (query strings), where a
// space is written "+". Decoding is lenient: a "%" not followed by two hex
// digits is an ordinary character.
//
//   base::percent_encode("/a b", base::UrlText::kPath);  // "/a%20b"
//   base::percent_decode("a+b%21", base::UrlText::kForm);  // "a b!"
#pragma once

#include <string>
#include <string_view>

namespace base {

enum class UrlText {
  // Unreserved characters (RFC 3986 2.3) and "/" are written as they are;
  // "+" is itself.
  kPath,
  // ASCII letters and digits and "-", "_", ".", "*" are written as they are,
  // a space as "+" (the WHATWG URL standard's form serialiser).
  kForm,
};

// Writes every byte of `text` that `kind` does not keep as %XX (upper-case hex).
std::string percent_encode(std::string_view text, UrlText kind);

// Turns "%XX" (hex digits of either case) into the byte XX, and for `form`
// "+" into a space; the result may hold any byte.
std::string percent_decode(std::string_view text, UrlText kind);

}  // namespace base
