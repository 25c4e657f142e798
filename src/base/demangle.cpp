#include "base/demangle.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace base {

namespace {

// The demangled `name`, or `name` as it is when the runtime cannot read it.
std::string demangled_or_same(const char* name) {
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

}  // namespace

std::string demangle_type(const char* name) { return demangled_or_same(name); }

std::string demangle_symbol(const char* name) {
  if (!name) return "??";
  if (!std::string_view(name).starts_with("_Z")) return name;
  return demangled_or_same(name);
}

}  // namespace base
