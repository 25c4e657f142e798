// The short form of a demangled C++ function name, as a person reads it in a
// trace: template argument lists become `<…>` and parameter lists `(…)`
// (empty ones stay `<>` and `()`), the return type of a function template and
// `[abi:…]` tags go; operator names, `{lambda(…)#1}`, `(anonymous namespace)`,
// a trailing `const` and `[clone .actor]` suffixes stay. At most
// kMaxShortName bytes.
//
//   tracer::short_name("void f<int>(std::vector<int> const&)")  // "f<…>(…)"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tracer {

inline constexpr std::size_t kMaxShortName = 160;

std::string short_name(std::string_view name);

}  // namespace tracer
