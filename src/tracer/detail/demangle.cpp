/*
 * Runs C++ symbols through the ABI's demangler, falling back to the input.
 */
#include "tracer/detail/demangle.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace tracer::detail {

std::string demangle(const char* name) {
  if (!name) return "??";
  // Without the prefix test, a C function named `i` would demangle as the type `int`.
  if (std::strncmp(name, "_Z", 2) == 0) {
    int status = 0;
    // The demangler mallocs its result, hence free.
    std::unique_ptr<char, void (*)(void*)> plain(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    if (status == 0 && plain) return plain.get();
  }
  return name;
}

}  // namespace tracer::detail
