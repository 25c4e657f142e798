// The readable C++ names of mangled ones, for error pages and stack traces.
//
//   base::demangle_type(typeid(std::out_of_range("")).name());  // "std::out_of_range"
//   base::demangle_symbol("_ZN3app4mainEv");  // "app::main()"
#pragma once

#include <string>

namespace base {

// The C++ type a typeid name stands for ("St12out_of_range" ->
// "std::out_of_range"), or the name as it is when it cannot be read.
std::string demangle_type(const char* name);

// The C++ name of a symbol ("_ZN3app4mainEv" -> "app::main()"); a name that is
// not a mangled C++ one (a C function's) as it is, "??" for null. Only names
// starting "_Z" are read, since a short C name such as "f" would read as a type.
std::string demangle_symbol(const char* name);

}  // namespace base
