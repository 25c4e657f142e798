#include "tracer/detail/symbolise.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace tracer::detail {

namespace {

void ignore_error(void*, const char*, int) {
  // Missing debug information is normal for system libraries: those frames
  // fall back to the symbol table.
}

// Created once and never freed: libbacktrace has no way to release its state.
backtrace_state* state() {
  static backtrace_state* shared = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
  return shared;
}

std::string demangle(const char* name) {
  if (!name) return "??";
  if (std::strncmp(name, "_Z", 2) == 0) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> plain(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    if (status == 0 && plain) return plain.get();
  }
  return name;
}

std::string hex(std::uintptr_t value) {
  char buffer[2 + 2 * sizeof value + 1];
  std::snprintf(buffer, sizeof buffer, "0x%lx", static_cast<unsigned long>(value));
  return buffer;
}

struct SourceFrame {
  const char* file;
  int line;
  const char* function;
};

struct Collected {
  std::vector<SourceFrame> frames;
};

int on_source(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  static_cast<Collected*>(data)->frames.push_back({file, line, function});
  return 0;
}

struct Symbol {
  const char* name = nullptr;
  std::uintptr_t value = 0;
};

void on_symbol(void* data, std::uintptr_t, const char* name, std::uintptr_t value, std::uintptr_t) {
  auto* symbol = static_cast<Symbol*>(data);
  symbol->name = name;
  symbol->value = value;
}

// The address ranges of the program itself (the first object the dynamic
// linker lists), where our own code and the templates it instantiates live.
class MainProgram {
 public:
  MainProgram() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
          auto* ranges = static_cast<std::vector<std::pair<std::uintptr_t, std::uintptr_t>>*>(data);
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const auto& header = info->dlpi_phdr[i];
            if (header.p_type != PT_LOAD) continue;
            std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
            ranges->emplace_back(start, start + header.p_memsz);
          }
          return 1;  // the first object only
        },
        &ranges_);
  }
  bool contains(std::uintptr_t pc) const {
    for (const auto& [start, end] : ranges_)
      if (pc >= start && pc < end) return true;
    return false;
  }

 private:
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges_;
};

const MainProgram& main_program() {
  static const MainProgram* shared = new MainProgram();
  return *shared;
}

Symbol symbol_at(std::uintptr_t pc) {
  Symbol symbol;
  if (state()) backtrace_syminfo(state(), pc, on_symbol, ignore_error, &symbol);
  return symbol;
}

// `[0x<addr>] <symbol> +<offset>`: a frame without source information. It
// carries no path on purpose, so that parsed frames from system libraries are
// "unknown" rather than taken for application code.
std::string symbol_line(std::uintptr_t pc) {
  Symbol symbol = symbol_at(pc);
  std::string name;
  std::uintptr_t base = 0;
  if (symbol.name) {
    name = demangle(symbol.name);
    base = symbol.value;
  } else if (Dl_info info; ::dladdr(reinterpret_cast<void*>(pc), &info) != 0) {
    if (info.dli_sname) {
      name = demangle(info.dli_sname);
      base = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    } else if (info.dli_fname && *info.dli_fname) {
      std::string_view file = info.dli_fname;
      name = std::string(file.substr(file.rfind('/') + 1));
      base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
  }
  if (name.empty()) name = "??";
  std::uintptr_t offset = base && base <= pc ? pc - base : 0;
  // Appends only: `"literal" + std::string` trips a false -Wrestrict in GCC 12.
  std::string line = "[";
  line.append(hex(pc)).append("] ").append(name).append(" +").append(std::to_string(offset));
  return line;
}

}  // namespace

std::vector<std::string> symbolise(const std::uintptr_t* pcs, std::size_t count) {
  std::vector<std::string> lines;
  lines.reserve(count);
  Collected collected;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uintptr_t pc = pcs[i];
    // Source positions only for the program itself: system libraries' debug
    // files name their build trees (../sysdeps/...), which would pass for
    // application paths; their frames are shown by symbol instead.
    collected.frames.clear();
    if (state() && main_program().contains(pc))
      backtrace_pcinfo(state(), pc, on_source, ignore_error, &collected);
    // DWARF often names the outermost function briefly (`TestBody`); the
    // symbol table has its full name. Inlined frames keep the DWARF name.
    std::size_t outermost = collected.frames.size();
    for (std::size_t f = 0; f < collected.frames.size(); ++f)
      if (collected.frames[f].file) outermost = f;
    if (outermost == collected.frames.size()) {
      lines.push_back(symbol_line(pc));
      continue;
    }
    for (std::size_t f = 0; f <= outermost; ++f) {
      const auto& frame = collected.frames[f];
      if (!frame.file) continue;
      const char* function = frame.function;
      if (f == outermost && f + 1 == collected.frames.size())
        if (const Symbol symbol = symbol_at(pc); symbol.name) function = symbol.name;
      std::string line = frame.file;
      if (frame.line > 0) line.append(":").append(std::to_string(frame.line));
      line.append(" in '").append(demangle(function)).append("' at ").append(hex(pc));
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

void load_debug_info() {
  // Asking for any address makes libbacktrace read every module's DWARF.
  std::uintptr_t self = reinterpret_cast<std::uintptr_t>(&load_debug_info);
  symbolise(&self, 1);
}

}  // namespace tracer::detail
