// The readable form of a symbol name.
#pragma once

#include <string>

namespace tracer::detail {

// The demangled C++ name of `name`, or `name` as it is when it is no mangled
// C++ name; "??" for null.
std::string demangle(const char* name);

}  // namespace tracer::detail
