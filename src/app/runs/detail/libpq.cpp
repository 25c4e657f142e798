#include "app/runs/detail/libpq.hpp"

#include <dlfcn.h>

#include <string>

#include "app/runs/run_store.hpp"

namespace app::runs::pg {

namespace {

// The soname of Debian's libpq5, whose interface has been stable since 2005.
constexpr const char* kLibrary = "libpq.so.5";

Libpq load() {
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr)
    throw StoreError(std::string("cannot load the PostgreSQL client library (Debian package "
                                 "libpq5): ") +
                     ::dlerror());
  Libpq functions;
  // Kept loaded for the life of the process: the functions are used to its end.
#define SKIFF_LIBPQ_FUNCTION(name)                                               \
  functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
  if (functions.name == nullptr)                                                 \
    throw StoreError(std::string(kLibrary) + " has no " #name " (too old a libpq)");
#include "app/runs/detail/libpq_functions.inc"
#undef SKIFF_LIBPQ_FUNCTION
  return functions;
}

}  // namespace

const Libpq& libpq() {
  // Made once, by the first caller; a failure is thrown again to the next.
  static const Libpq functions = load();
  return functions;
}

}  // namespace app::runs::pg
