// Stack traces for every C++ exception. Each throw (ours, the standard
// library's, Boost's) records its raw return addresses cheaply; the trace is
// turned into text lines only when somebody asks for it:
//
//   catch (const std::exception& e) {
//     for (auto& line : tracer::backtrace_lines(e)) log(line);
//   }
//
// Lines look like `src/app/main.cpp:42 in 'app::run()' at 0x55d0c3a1b2c4`; frames
// without debug information look like `[0x7f3e2a1b2c4d] __libc_start_main +128`
// (no path). Both are read by tracer::parse.
//
// Lookup rule: the trace belongs to the thrown object, found by the address of
// the most-derived object of `e` (so a catch by any base class reference works)
// and its dynamic type. The last 64 throws are kept; an exception that was never
// thrown with `throw`, or whose record was overwritten, has no trace (empty list).
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace tracer {

// The trace of where `e` was thrown, innermost frame first; empty when none.
std::vector<std::string> backtrace_lines(const std::exception& e);

// The trace of the point of call (its caller first), for reports that have no
// thrown object.
std::vector<std::string> current_backtrace_lines();

// Loads the debug information once (a few hundred milliseconds), so that the
// first error page does not pay for it. Call at start-up.
void warm_up();

}  // namespace tracer
