#include "tracer/detail/dwarf_symboliser.hpp"

#include <dwarf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/demangle.hpp"
#include "base/file_io.hpp"
#include "tracer/backtrace.hpp"
#include "tracer/detail/elfutils.hpp"
#include "tracer/detail/line_program.hpp"
#include "tracer/short_name.hpp"

namespace tracer::detail {

namespace {

// Every call comes after module() found the library loaded.
const Elfutils& dw() { return *elfutils(); }

// Separate debug information by build ID (/usr/lib/debug/.build-id/xx/yyyy.debug),
// then by its .gnu_debuglink name next to the file, in .debug/ there and
// under /usr/lib/debug. Ours rather than dwfl_standard_find_debuginfo, which
// loads the debuginfod client (libcurl, GnuTLS: ~150 ms, ~7 MB) and may go to
// the network when nothing is found here.
int find_debuginfo(Dwfl_Module* module, void** user, const char* name, Dwarf_Addr base,
                   const char* file_name, const char* debuglink, GElf_Word crc, char** found) {
  int fd =
      dw().dwfl_build_id_find_debuginfo(module, user, name, base, file_name, debuglink, crc, found);
  if (fd >= 0 || !debuglink || !file_name) return fd;
  std::string directory = file_name;
  directory.erase(directory.rfind('/') + 1);
  for (const std::string& candidate : {directory + debuglink, directory + ".debug/" + debuglink,
                                       "/usr/lib/debug" + directory + debuglink}) {
    base::UniqueFd file = base::open(candidate, O_RDONLY | O_CLOEXEC);
    if (file) {
      *found = ::strdup(candidate.c_str());
      return file.release();
    }
  }
  return -1;
}

char* debuginfo_path = nullptr;  // libdw's default places

// Kept for as long as the sessions that point at them.
const Dwfl_Callbacks& offline_callbacks() {
  static const Dwfl_Callbacks callbacks = {
      .find_elf = dw().dwfl_build_id_find_elf,
      .find_debuginfo = find_debuginfo,
      .section_address = dw().dwfl_offline_section_address,
      .debuginfo_path = &debuginfo_path,
  };
  return callbacks;
}

// The program's file: /proc/self/exe names it even when it was replaced on
// disk since (" (deleted)"), and its folder is where a debug link points.
std::string program_path() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0) return "/proc/self/exe";
  path.resize(static_cast<std::size_t>(length));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

std::string base_name(std::string_view path) {
  return std::string(path.substr(path.rfind('/') + 1));
}

// A symbol table name without its version (`memcpy@@GLIBC_2.14`), demangled.
std::string symbol_name(const char* name) {
  std::string plain = name;
  if (auto at = plain.find('@'); at != std::string::npos && at > 0) plain.resize(at);
  return base::demangle_symbol(plain.c_str());
}

std::string name_of(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name, DW_AT_name})
    if (dw().dwarf_attr_integrate(die, name, &attribute))
      if (const char* text = dw().dwarf_formstring(&attribute)) return base::demangle_symbol(text);
  return "??";
}

LineSections read_sections(Dwarf* dwarf) {
  LineSections out;
  Elf* elf = dw().dwarf_getelf(dwarf);
  std::size_t names = 0;
  if (!elf || dw().elf_getshdrstrndx(elf, &names) != 0) return out;
  for (Elf_Scn* section = nullptr; (section = dw().elf_nextscn(elf, section));) {
    GElf_Shdr header;
    if (!dw().gelf_getshdr(section, &header) || header.sh_type == SHT_NOBITS) continue;
    const char* name = dw().elf_strptr(elf, names, header.sh_name);
    if (!name) continue;
    std::string_view* target = nullptr;
    if (std::strcmp(name, ".debug_line") == 0) target = &out.line;
    if (std::strcmp(name, ".debug_line_str") == 0) target = &out.line_str;
    if (std::strcmp(name, ".debug_str") == 0) target = &out.str;
    if (!target) continue;
    // Compressed sections (-gz) are inflated here, whole.
    if (header.sh_flags & SHF_COMPRESSED) dw().elf_compress(section, 0, 0);
    if (Elf_Data* data = dw().elf_getdata(section, nullptr))
      *target = std::string_view(static_cast<const char*>(data->d_buf), data->d_size);
  }
  return out;
}

// The address ranges of a unit's function definitions, sorted by start.
struct IndexEntry {
  Dwarf_Addr low;
  Dwarf_Addr high;
  Dwarf_Off die;
};
using FunctionIndex = std::vector<IndexEntry>;

// One walk of a unit's top level and its namespaces: definitions of
// namespace members sit inside them, those of class members at the top,
// pointing at their declaration.
void index_functions(Dwarf_Die* parent, FunctionIndex& index) {
  Dwarf_Die child;
  if (dw().dwarf_child(parent, &child) != 0) return;
  do {
    const int tag = dw().dwarf_tag(&child);
    if (tag == DW_TAG_namespace && dw().dwarf_haschildren(&child)) {
      index_functions(&child, index);
    } else if (tag == DW_TAG_subprogram) {
      Dwarf_Addr base = 0, low = 0, high = 0;
      std::ptrdiff_t offset = 0;
      while ((offset = dw().dwarf_ranges(&child, offset, &base, &low, &high)) > 0)
        index.push_back({low, high, dw().dwarf_dieoffset(&child)});
    }
  } while (dw().dwarf_siblingof(&child, &child) == 0);
}

// The inlined calls (and lexical blocks on the way) under `parent` that hold
// `pc`, outermost first: one walk down that skips every sibling not holding it.
void find_inlined(Dwarf_Die* parent, Dwarf_Addr pc, std::vector<Dwarf_Die>& chain) {
  Dwarf_Die child;
  if (dw().dwarf_child(parent, &child) != 0) return;
  do {
    switch (dw().dwarf_tag(&child)) {
      case DW_TAG_inlined_subroutine:
        if (dw().dwarf_haspc(&child, pc) == 1) {
          chain.push_back(child);
          return find_inlined(&child, pc, chain);
        }
        break;
      case DW_TAG_lexical_block:
      case DW_TAG_try_block:
      case DW_TAG_catch_block:
        if (dw().dwarf_haspc(&child, pc) == 1) return find_inlined(&child, pc, chain);
        break;
      default:
        break;
    }
  } while (dw().dwarf_siblingof(&child, &child) == 0);
}

}  // namespace

struct DwarfSymboliser::Module {
  ~Module() {
    if (dwfl) dw().dwfl_end(dwfl);
  }

  Dwfl* dwfl = nullptr;
  Dwfl_Module* module = nullptr;
  std::string name;
  bool program = false;
  bool sections_read = false;
  LineSections sections;
  std::map<std::uint64_t, LineProgram> programs;  // by offset in .debug_line
  std::map<Dwarf_Off, FunctionIndex> indexes;     // by unit
  bool units_indexed = false;
  std::vector<IndexEntry> unit_ranges;  // `die` is the unit's place in `units`
  std::vector<Dwarf_Die*> units;
  Dwarf_Addr units_bias = 0;  // shared by every unit of the module

  // The unit that holds `at` (a module address). libdw finds it through
  // .debug_aranges, which clang does not write by default; without them, the
  // units' own ranges, read once.
  Dwarf_Die* unit_at(Dwarf_Addr at, Dwarf_Addr* bias) {
    if (Dwarf_Die* unit = dw().dwfl_module_addrdie(module, at, bias)) return unit;
    if (!units_indexed) {
      units_indexed = true;
      for (Dwarf_Die* unit = nullptr;
           (unit = dw().dwfl_module_nextcu(module, unit, &units_bias));) {
        Dwarf_Addr base = 0, low = 0, high = 0;
        std::ptrdiff_t offset = 0;
        while ((offset = dw().dwarf_ranges(unit, offset, &base, &low, &high)) > 0)
          if (low != 0 && low < high)  // 0: code the linker dropped
            unit_ranges.push_back({low + units_bias, high + units_bias, units.size()});
        units.push_back(unit);
      }
      std::sort(unit_ranges.begin(), unit_ranges.end(),
                [](const IndexEntry& a, const IndexEntry& b) { return a.low < b.low; });
    }
    auto range =
        std::upper_bound(unit_ranges.begin(), unit_ranges.end(), at,
                         [](Dwarf_Addr value, const IndexEntry& e) { return value < e.low; });
    if (range == unit_ranges.begin() || at >= std::prev(range)->high) return nullptr;
    *bias = units_bias;
    return units[std::prev(range)->die];
  }

  // The line program of `unit`, its header read once.
  const LineProgram* line_program(Dwarf_Die* unit) {
    Dwarf_Addr bias = 0;
    Dwarf* dwarf = dw().dwfl_module_getdwarf(module, &bias);
    Dwarf_Attribute attribute;
    Dwarf_Word offset = 0;
    if (!dwarf || !dw().dwarf_attr(unit, DW_AT_stmt_list, &attribute) ||
        dw().dwarf_formudata(&attribute, &offset) != 0)
      return nullptr;
    if (!sections_read) {
      sections = read_sections(dwarf);
      sections_read = true;
    }
    auto it = programs.try_emplace(offset, sections, offset).first;
    return it->second.ok() ? &it->second : nullptr;
  }

  // The out-of-line function that holds `pc` in `unit`.
  bool function_at(Dwarf_Die* unit, Dwarf_Addr pc, Dwarf_Die* function) {
    auto [it, added] = indexes.try_emplace(dw().dwarf_dieoffset(unit));
    FunctionIndex& index = it->second;
    if (added) {
      index_functions(unit, index);
      std::sort(index.begin(), index.end(),
                [](const IndexEntry& a, const IndexEntry& b) { return a.low < b.low; });
      index.shrink_to_fit();
    }
    auto entry =
        std::upper_bound(index.begin(), index.end(), pc,
                         [](Dwarf_Addr value, const IndexEntry& e) { return value < e.low; });
    Dwarf_Addr bias = 0;
    while (entry != index.begin()) {
      --entry;
      if (pc < entry->high)
        return dw().dwarf_offdie(dw().dwfl_module_getdwarf(module, &bias), entry->die, function) !=
               nullptr;
      // An earlier range may still hold pc where ranges overlap; none is a megabyte long.
      if (entry->low + (1 << 20) < pc) break;
    }
    return false;
  }
};

DwarfSymboliser::DwarfSymboliser(std::string program) : program_(std::move(program)) {}

DwarfSymboliser::~DwarfSymboliser() = default;

DwarfSymboliser::Module* DwarfSymboliser::module(const std::string& name) {
  auto [it, added] = modules_.try_emplace(name);
  if (!added) return it->second.get();
  if (!elfutils()) return nullptr;  // without libdw a frame names its object only
  auto module = std::make_unique<Module>();
  module->program = name.empty();
  // The program from /proc/self/exe: the very file this process runs,
  // whatever has become of its path since.
  base::UniqueFd file;
  std::string path = name;
  if (module->program) {
    path = program_.empty() ? program_path() : program_;
    if (program_.empty()) file = base::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  }
  module->name = path;
  module->dwfl = dw().dwfl_begin(&offline_callbacks());
  if (module->dwfl) {
    // libdw takes the descriptor (-1: it opens the path itself).
    module->module =
        dw().dwfl_report_offline(module->dwfl, path.c_str(), path.c_str(), file.release());
    dw().dwfl_report_end(module->dwfl, nullptr, nullptr);
  }
  if (!module->module) module.reset();
  it->second = std::move(module);
  return it->second.get();
}

std::vector<SymbolisedFrame> DwarfSymboliser::frames(const TraceAddress& address,
                                                     std::int32_t context_lines) {
  auto finish = [&](std::vector<SymbolisedFrame> frames) {
    for (SymbolisedFrame& frame : frames) {
      frame.pc = address.pc;
      frame.short_function = short_name(frame.function);
      if (frame.file.empty() || context_lines <= 0) continue;
      frame.context_size = context_lines;
      try {
        Backtrace::Frame source(frame.function, frame.file, frame.line);
        frame.context = source.context(context_lines);
      } catch (const std::exception&) {
        // An unreadable file: no source lines, like a missing one.
      }
    }
    return frames;
  };

  Module* module = this->module(address.module);
  SymbolisedFrame symbol;
  symbol.function = address.module.empty() ? "??" : base_name(address.module);
  symbol.symbol_offset = address.offset;
  if (!module) return finish({symbol});

  GElf_Addr elf_bias = 0;
  dw().dwfl_module_getelf(module->module, &elf_bias);
  const Dwarf_Addr at = address.offset + elf_bias;

  // The symbol table names the out-of-line function in full, coroutine
  // parts ([clone .actor]) included, where DWARF is often brief.
  GElf_Off symbol_offset = 0;
  GElf_Sym symbol_entry;
  const char* symbol_text = dw().dwfl_module_addrinfo(module->module, at, &symbol_offset,
                                                      &symbol_entry, nullptr, nullptr, nullptr);
  if (symbol_text) {
    symbol.function = symbol_name(symbol_text);
    symbol.symbol_offset = symbol_offset;
  } else if (module->program) {
    symbol.function = base_name(module->name);
  }
  if (!module->program) return finish({symbol});

  Dwarf_Addr unit_bias = 0;
  Dwarf_Die* unit = module->unit_at(at, &unit_bias);
  if (!unit) return finish({symbol});
  const Dwarf_Addr pc = at - unit_bias;

  SymbolisedFrame current = symbol;
  const LineProgram* program = module->line_program(unit);
  if (program) {
    if (auto position = program->find(pc)) {
      current.file = program->file_name(position->file);
      current.line = static_cast<std::int32_t>(position->line);
    }
  }

  std::vector<Dwarf_Die> chain;  // the function, then its inlined calls, outermost first
  Dwarf_Die function;
  if (module->function_at(unit, pc, &function)) {
    chain.push_back(function);
    find_inlined(&function, pc, chain);
  }
  // Innermost first: each inlined call names its function, and its call
  // site is the position of the frame outside it.
  std::vector<SymbolisedFrame> out;
  for (auto scope = chain.rbegin(); scope != chain.rend(); ++scope) {
    if (dw().dwarf_tag(&*scope) != DW_TAG_inlined_subroutine) break;
    current.function = name_of(&*scope);
    out.push_back(current);
    current = symbol;
    Dwarf_Attribute attribute;
    Dwarf_Word call_file = 0, call_line = 0;
    if (dw().dwarf_attr(&*scope, DW_AT_call_file, &attribute))
      dw().dwarf_formudata(&attribute, &call_file);
    if (dw().dwarf_attr(&*scope, DW_AT_call_line, &attribute))
      dw().dwarf_formudata(&attribute, &call_line);
    current.file = program ? program->file_name(call_file) : "";
    current.line = static_cast<std::int32_t>(call_line);
  }
  if (!symbol_text && !chain.empty()) current.function = name_of(&chain.front());
  out.push_back(current);
  return finish(std::move(out));
}

}  // namespace tracer::detail
