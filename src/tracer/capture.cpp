// The throw hook, the ring of recent traces and the public capture calls live
// in one object file on purpose: a program that asks for a trace links this
// file, and with it the hook, even though it comes from a static library.
#include "tracer/capture.hpp"

#include <dlfcn.h>
#include <link.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <typeinfo>
#include <utility>

namespace tracer {

namespace {

constexpr std::size_t kMaxFrames = 64;
constexpr std::size_t kRingSize = 64;

struct Record {
  const void* object;
  const std::type_info* type;
  std::size_t depth;
  std::uintptr_t pcs[kMaxFrames];
};

// Zero-initialised at load time, so throws before main are recorded too. The
// server runs on one thread; the atomic counter only keeps stray threads from
// claiming the same slot.
std::array<Record, kRingSize> ring;
std::atomic<std::size_t> next_slot{0};

struct Walk {
  std::uintptr_t* pcs;
  std::size_t depth;
  std::size_t skip;
};

_Unwind_Reason_Code step(_Unwind_Context* context, void* data) {
  auto* walk = static_cast<Walk*>(data);
  int before_instruction = 0;
  std::uintptr_t ip = _Unwind_GetIPInfo(context, &before_instruction);
  if (ip == 0) return _URC_END_OF_STACK;
  if (walk->skip > 0) {
    --walk->skip;
    return _URC_NO_REASON;
  }
  // A return address points after the call; the call itself names the line.
  if (!before_instruction) --ip;
  walk->pcs[walk->depth++] = ip;
  return walk->depth == kMaxFrames ? _URC_NORMAL_STOP : _URC_NO_REASON;
}

// Inlined so that the first frame the walk sees is its caller's, which `skip`
// then leaves out.
[[gnu::always_inline]] inline std::size_t walk_stack(std::uintptr_t* pcs, std::size_t skip) {
  Walk walk{pcs, 0, skip};
  _Unwind_Backtrace(step, &walk);
  return walk.depth;
}

const Record* find(const std::exception& e) {
  // The thrown object's address is that of the most-derived object, which is
  // what the hook recorded, whatever base class the handler caught.
  const void* object = dynamic_cast<const void*>(&e);
  const std::type_info& type = typeid(e);
  const std::size_t newest = next_slot.load(std::memory_order_relaxed);
  for (std::size_t age = 1; age <= kRingSize; ++age) {
    const Record& record = ring[(newest - age) % kRingSize];
    if (record.object == object && record.type && *record.type == type) return &record;
  }
  return nullptr;
}

// Which loaded object holds each address, in one pass over the loader's list.
Trace locate(const std::uintptr_t* pcs, std::size_t count) {
  Trace trace;
  trace.addresses.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    trace.addresses[i].pc = pcs[i];
    trace.addresses[i].module = "[unknown]";  // in no loaded object: no file to read
  }
  struct Search {
    Trace* trace;
    bool first = true;  // the loader lists the program itself first
  } search{&trace};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* search = static_cast<Search*>(data);
        const bool program = std::exchange(search->first, false);
        for (int h = 0; h < info->dlpi_phnum; ++h) {
          const auto& header = info->dlpi_phdr[h];
          if (header.p_type != PT_LOAD) continue;
          const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
          const std::uintptr_t end = start + header.p_memsz;
          for (TraceAddress& address : search->trace->addresses) {
            if (address.pc < start || address.pc >= end) continue;
            address.module = program || !info->dlpi_name ? "" : info->dlpi_name;
            address.offset = address.pc - info->dlpi_addr;
          }
        }
        return 0;
      },
      &search);
  return trace;
}

}  // namespace

Trace trace_of(const std::exception& e) {
  const Record* record = find(e);
  if (!record) return {};
  return locate(record->pcs, record->depth);
}

[[gnu::noinline]] Trace current_trace(std::size_t skip) {
  std::uintptr_t pcs[kMaxFrames];
  std::size_t depth = walk_stack(pcs, 1);
  skip = std::min(skip, depth);
  return locate(pcs + skip, depth - skip);
}

}  // namespace tracer

namespace {

// Records the throw's stack in the ring, then hands the exception on.
[[gnu::always_inline]] inline void record_throw(void* object, std::type_info* type) {
  using namespace tracer;
  Record& record = ring[next_slot.fetch_add(1, std::memory_order_relaxed) % kRingSize];
  record.object = object;
  record.type = type;
  record.depth = walk_stack(record.pcs, 1);  // leave the hook out
}

}  // namespace

#ifdef TRACER_WRAP_CXA_THROW

// With libstdc++ linked in, --wrap=__cxa_throw sends every call to the hook
// here, those inside libstdc++ included; __real___cxa_throw is the runtime's.
extern "C" [[noreturn]] void __real___cxa_throw(void* object, std::type_info* type,
                                                void (*destroy)(void*));

extern "C" [[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type,
                                                void (*destroy)(void*)) {
  record_throw(object, type);
  __real___cxa_throw(object, type, destroy);
}

#else

// With a shared libstdc++ every C++ throw comes through here, including those
// inside libstdc++ (which calls __cxa_throw through its PLT, so the
// executable's definition wins); link-time wrapping would miss exactly those.
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type,
                                         void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!next) std::abort();
  record_throw(object, type);
  next(object, type, destroy);
  __builtin_unreachable();
}

#endif
