// elfutils' libdw (and libelf through it), opened by the symbolising helper
// when it first reads debug information. The program does not link them: the
// serving process never reads DWARF, and a link would map libdw, libelf,
// liblzma and libbz2 into it for good. The linker has no lazily loaded
// libraries, so the functions the symboliser calls are looked up here, once.
//
//   if (const Elfutils* dw = elfutils()) dw->dwarf_tag(&die);
#pragma once

#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>

namespace tracer::detail {

// The library the package depends on; its libelf comes with it.
inline constexpr const char* kLibdwSoname = "libdw.so.1";

// Every elfutils function the symboliser calls.
#define TRACER_ELFUTILS_FUNCTIONS(X) \
  X(dwarf_attr)                      \
  X(dwarf_attr_integrate)            \
  X(dwarf_child)                     \
  X(dwarf_dieoffset)                 \
  X(dwarf_formstring)                \
  X(dwarf_formudata)                 \
  X(dwarf_getelf)                    \
  X(dwarf_haschildren)               \
  X(dwarf_haspc)                     \
  X(dwarf_offdie)                    \
  X(dwarf_ranges)                    \
  X(dwarf_siblingof)                 \
  X(dwarf_tag)                       \
  X(dwfl_begin)                      \
  X(dwfl_build_id_find_debuginfo)    \
  X(dwfl_build_id_find_elf)          \
  X(dwfl_end)                        \
  X(dwfl_module_addrdie)             \
  X(dwfl_module_addrinfo)            \
  X(dwfl_module_getdwarf)            \
  X(dwfl_module_getelf)              \
  X(dwfl_module_nextcu)              \
  X(dwfl_offline_section_address)    \
  X(dwfl_report_end)                 \
  X(dwfl_report_offline)             \
  X(elf_compress)                    \
  X(elf_getdata)                     \
  X(elf_getshdrstrndx)               \
  X(elf_nextscn)                     \
  X(elf_strptr)                      \
  X(gelf_getshdr)

// Each member is the function of the same name, with its declared type.
struct Elfutils {
#define TRACER_ELFUTILS_MEMBER(name) decltype(&::name) name = nullptr;
  TRACER_ELFUTILS_FUNCTIONS(TRACER_ELFUTILS_MEMBER)
#undef TRACER_ELFUTILS_MEMBER
};

// The functions, loaded on the first call (the library stays open); nullptr
// when the library or one of its functions is missing.
const Elfutils* elfutils();

}  // namespace tracer::detail
