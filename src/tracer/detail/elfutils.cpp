#include "tracer/detail/elfutils.hpp"

#include <dlfcn.h>

namespace tracer::detail {

namespace {

// Everything or nothing: a symboliser with half its functions is no use.
const Elfutils* load() {
  void* library = ::dlopen(kLibdwSoname, RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  static Elfutils functions;
  bool complete = true;
  // dlsym on the handle also searches the library's own dependencies (libelf).
#define TRACER_ELFUTILS_LOOKUP(name)                                             \
  functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
  complete = complete && functions.name;
  TRACER_ELFUTILS_FUNCTIONS(TRACER_ELFUTILS_LOOKUP)
#undef TRACER_ELFUTILS_LOOKUP
  if (complete) return &functions;
  ::dlclose(library);
  return nullptr;
}

}  // namespace

const Elfutils* elfutils() {
  static const Elfutils* const loaded = load();
  return loaded;
}

}  // namespace tracer::detail
