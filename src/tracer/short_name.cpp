#include "tracer/short_name.hpp"

namespace tracer {

namespace {

// One character, valid UTF-8 like the rest of the log (which already holds "µs").
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kAnonymous = "(anonymous namespace)";

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the keyword `operator` starts at `at` (not inside a longer word).
bool operator_at(std::string_view text, std::size_t at) {
  constexpr std::string_view word = "operator";
  if (text.substr(at, word.size()) != word) return false;
  if (at > 0 && word_char(text[at - 1])) return false;
  const std::size_t after = at + word.size();
  return after == text.size() || !word_char(text[after]);
}

// Index just past the operator that starts at `at`: `operator()`,
// `operator<<=`, `operator->*`, `operator new[]`, or a conversion operator up
// to its parameter list (`operator unsigned long`; `operator std::string<…>`
// stops at the bracket, which is then elided).
std::size_t operator_end(std::string_view text, std::size_t at) {
  std::size_t i = at + 8;
  const std::size_t spaces = i;
  while (i < text.size() && text[i] == ' ') ++i;
  if (text.substr(i, 2) == "()" || text.substr(i, 2) == "[]") return i + 2;
  constexpr std::string_view symbols = "<>=!+-*/%^&|~,";
  const std::size_t start = i;
  while (i < text.size() && i - start < 3 && symbols.find(text[i]) != std::string_view::npos) ++i;
  if (i > start) return i;
  constexpr std::string_view stops = "(<)>,[]{}";
  while (i < text.size() && stops.find(text[i]) == std::string_view::npos) ++i;
  if (text.substr(i, 2) == "[]") i += 2;  // operator new[]
  return i > spaces ? i : spaces;
}

bool opens(char c) { return c == '<' || c == '(' || c == '[' || c == '{'; }
bool closes(char c) { return c == '>' || c == ')' || c == ']' || c == '}'; }

// Index just past the bracket that closes the one at `open`, or the end of
// the text when it is never closed.
std::size_t matching_close(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (operator_at(text, i)) {
      i = operator_end(text, i) - 1;
      continue;
    }
    const char c = text[i];
    if (c == '-' && i + 1 < text.size() && text[i + 1] == '>') {  // decltype(a->b)
      ++i;
      continue;
    }
    if (opens(c)) ++depth;
    if (closes(c) && --depth == 0) return i + 1;
  }
  return text.size();
}

std::string shorten(std::string_view name) {
  std::string out;
  out.reserve(name.size() < 256 ? name.size() : 256);
  constexpr std::size_t none = std::string::npos;
  std::size_t last_space = none;   // in `out`, outside every bracket
  std::size_t return_type = none;  // the space that ends a return type
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    if (operator_at(name, i)) {
      const std::size_t end = operator_end(name, i);
      out.append(name.substr(i, end - i));
      i = end;
      // `operator< <int>`: that space only parts the operator from its arguments.
      if (name.substr(i, 2) == " <") out += name[i++];
      continue;
    }
    if (name.substr(i, kAnonymous.size()) == kAnonymous) {
      out.append(kAnonymous);
      i += kAnonymous.size();
      continue;
    }
    if (c == '{') {  // {lambda(…)#1}, {unnamed type#1}: kept, their own lists elided
      const std::size_t end = matching_close(name, i);
      const std::size_t inner_end = name[end - 1] == '}' && end - 1 > i ? end - 1 : end;
      out.append("{").append(shorten(name.substr(i + 1, inner_end - i - 1))).append("}");
      i = end;
      continue;
    }
    if (c == '[') {  // [clone .actor] stays, [abi:cxx11] goes
      const std::size_t end = matching_close(name, i);
      if (name.substr(i, 5) != "[abi:") out.append(name.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '<' || c == '(') {
      const std::size_t end = matching_close(name, i);
      if (c == '(') return_type = last_space;
      out += c;
      if (end - i > 2) out.append(kEllipsis);
      out += c == '<' ? '>' : ')';
      i = end;
      continue;
    }
    if (c == ' ') last_space = out.size();
    out += c;
    ++i;
  }
  if (return_type != none) out.erase(0, return_type + 1);
  return out;
}

}  // namespace

std::string short_name(std::string_view name) {
  std::string out = shorten(name);
  if (out.size() <= kMaxShortName) return out;
  std::size_t keep = kMaxShortName - kEllipsis.size();
  // Never cut a multi-byte character in two.
  while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
  out.resize(keep);
  out.append(kEllipsis);
  return out;
}

}  // namespace tracer
