// Stack traces for every C++ exception. Each throw (ours, the standard
// library's, Boost's) records its raw return addresses cheaply; trace_of
// copies them out at once, and a helper process turns them into frames when
// somebody asks (tracer/symboliser.hpp), away from the thread that serves:
//
//   tracer::Trace trace = tracer::trace_of(e);  // before anything awaits
//   auto frames = co_await tracer::symbolise(trace);
//
// Lines look like `src/app/main.cpp:42 in 'app::run()' at 0x55d0c3a1b2c4`; frames
// without debug information look like `[0x7f3e2a1b2c4d] __libc_start_main +128`
// (no path). Both are read by tracer::parse.
//
// Lookup rule: the trace belongs to the thrown object, found by the address of
// the most-derived object of `e` (so a catch by any base class reference works)
// and its dynamic type. The last 64 throws are kept; an exception that was never
// thrown with `throw`, or whose record was overwritten, has no trace (empty).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace tracer {

// One code address of a trace: that of the call instruction, not the return
// address, and where it lies.
struct TraceAddress {
  std::uintptr_t pc = 0;
  // The file of the loaded object that holds it: "" for the program itself,
  // a library's path, or a name that is no file (the vDSO's).
  std::string module;
  std::uintptr_t offset = 0;  // pc less the object's load address
};

// The raw addresses of a trace, innermost first.
struct Trace {
  std::vector<TraceAddress> addresses;
  bool empty() const { return addresses.empty(); }
};

// The trace of where `e` was thrown; empty when none. A copy: later throws
// may reuse the record.
Trace trace_of(const std::exception& e);

// The trace of the point of call (its caller first, less `skip` more frames),
// for reports that have no thrown object.
Trace current_trace(std::size_t skip = 0);

// The lines of where `e` was thrown, innermost frame first; empty when none.
// Waits for the symbolising helper: only for callers that serve nobody (the
// program's last report, tools, tests).
std::vector<std::string> backtrace_lines(const std::exception& e);

// The same for the point of call (its caller first).
std::vector<std::string> current_backtrace_lines();

// Starts the helper that backtrace_lines waits for and has it load the
// program's debug information, so that the first of those calls does not pay
// for it. Blocks like backtrace_lines.
void warm_up();

}  // namespace tracer
