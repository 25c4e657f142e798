// The hand-written DWARF line-program reader over arbitrary .debug_line bytes:
// the first 8 bytes of the input are the address to look up, the rest the
// section. It must never read outside the section, crash or loop (libFuzzer's
// timeout catches a loop), must answer the same twice, and must name found
// files without failing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "support/check.hpp"
#include "tracer/detail/line_program.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t address = 0;
  if (size < sizeof address) return 0;
  std::memcpy(&address, data, sizeof address);
  const std::string_view section(reinterpret_cast<const char*>(data) + sizeof address,
                                 size - sizeof address);
  // The section doubles as the string sections: their offsets land somewhere.
  const tracer::detail::LineSections sections{section, section, section};
  const tracer::detail::LineProgram program(sections, 0);
  const auto first = program.find(address);
  const auto second = program.find(address);
  if (first.has_value() != second.has_value() ||
      (first && (first->file != second->file || first->line != second->line)))
    fuzz::fail("two lookups of one address differ");
  if (first && !program.ok()) fuzz::fail("a program without a header found a row");
  if (first) program.file_name(first->file);
  for (std::uint64_t index = 0; index < 4; ++index) program.file_name(index);
  return 0;
}
