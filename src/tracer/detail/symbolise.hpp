// Turns raw code addresses into trace lines with GCC's libbacktrace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tracer::detail {

// One line per frame, inlined frames included (innermost first). Each address
// is that of the call instruction, not the return address.
std::vector<std::string> symbolise(const std::uintptr_t* pcs, std::size_t count);

// Loads the executable's and the shared libraries' debug information.
void load_debug_info();

}  // namespace tracer::detail
