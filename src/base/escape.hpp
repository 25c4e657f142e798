// Backslash escapes for showing text: the one table of which bytes each form
// escapes and how, so that a JSON string, a quoted key in an error message and
// a command line in a log line differ only where their forms differ.
//
//   base::escape("a\x1b\"b", base::Escapes::kJson);     // a\u001b\"b
//   base::escape("a\x1b\"b", base::Escapes::kInspect);  // a\e\"b
#pragma once

#include <string>
#include <string_view>

namespace base {

enum class Escapes {
  // A JSON string's content (RFC 8259 7): quote, backslash, \b \t \n \f \r,
  // every other control and DEL as \u00xx (lower-case hex). Bytes from 0x80
  // are written as they are.
  kJson,
  // A text quoted in an error message: as kJson, and \v \a \e too, the other
  // controls as \u00XX (upper-case hex).
  kInspect,
  // A text shown unquoted (a path, a command line): the controls as in
  // kInspect, quote and backslash as they are; bytes that are not UTF-8 as
  // \xHH, the C1 controls (U+0080-U+009F) as \u00XX.
  kPrintable,
};

// Appends `text` to `out` with every byte that `form` escapes replaced.
void append_escaped(std::string& out, std::string_view text, Escapes form);

// `text` with every byte that `form` escapes replaced.
std::string escape(std::string_view text, Escapes form);

}  // namespace base
