// Code addresses to frames with elfutils' libdw, inlined calls included: the
// work of the symbolising helper process, which alone loads debug
// information. Source positions only for the program itself; a library's
// frames are named by its symbol table (its debug files name their own build
// trees, which would pass for application paths).
//
//   DwarfSymboliser symboliser;
//   auto frames = symboliser.frames({pc, "", offset}, 5);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tracer/capture.hpp"
#include "tracer/symbolised.hpp"

namespace tracer::detail {

class DwarfSymboliser {
 public:
  // `program` is the file the program runs from ("" for /proc/self/exe).
  explicit DwarfSymboliser(std::string program = "");
  ~DwarfSymboliser();
  DwarfSymboliser(const DwarfSymboliser&) = delete;
  DwarfSymboliser& operator=(const DwarfSymboliser&) = delete;

  // The frames of one address, innermost first, with `context_lines` source
  // lines each side (none when 0 or less). Never empty.
  std::vector<SymbolisedFrame> frames(const TraceAddress& address, std::int32_t context_lines);

  struct Module;

 private:
  Module* module(const std::string& name);

  std::string program_;
  std::map<std::string, std::unique_ptr<Module>> modules_;
};

}  // namespace tracer::detail
