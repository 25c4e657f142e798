// The source position of one code address from a DWARF line program
// (versions 2 to 5), found by running the program once per lookup and keeping
// none of its rows.
//
// Written by hand because libdw (0.188) only decodes a unit's line table
// whole and keeps every row: for this server's largest unit that is 630,000
// rows, about 60 MB and 330 ms for the first frame that falls in it, while one
// pass over the program for one address costs a few milliseconds and nothing
// stays behind. Malformed input ends the lookup (no position); it never reads
// outside the sections given or loops.
//
//   LineProgram program(sections, stmt_list);  // reads the header only
//   if (auto at = program.find(pc)) name = program.file_name(at->file);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tracer::detail {

// The sections a line program refers to; unowned.
struct LineSections {
  std::string_view line;      // .debug_line
  std::string_view line_str;  // .debug_line_str
  std::string_view str;       // .debug_str
};

class LineProgram {
 public:
  // The program at `offset` in .debug_line (a unit's DW_AT_stmt_list).
  LineProgram(const LineSections& sections, std::uint64_t offset);

  // Whether the header could be read; a program that failed finds nothing.
  bool ok() const { return ok_; }

  struct Position {
    std::uint64_t file;
    std::uint64_t line;
  };

  // The row that covers `address`: the last row at or before it within the
  // sequence that holds it.
  std::optional<Position> find(std::uint64_t address) const;

  // The name of file entry `index` (a row's file or a DW_AT_call_file), with
  // its directory unless that is the compilation directory; "" when unknown.
  std::string file_name(std::uint64_t index) const;

 private:
  struct File {
    std::string_view name;
    std::uint64_t directory = 0;
  };
  class Reader;

  bool read_header(std::uint64_t offset);
  bool read_entry_table(Reader& in, bool files);

  LineSections sections_;
  bool ok_ = false;
  int version_ = 0;
  int offset_size_ = 4;
  int address_size_ = 8;
  std::uint8_t min_instruction_length_ = 1;
  std::int8_t line_base_ = 0;
  std::uint8_t line_range_ = 1;
  std::uint8_t opcode_base_ = 1;
  std::vector<std::uint8_t> standard_lengths_;
  std::vector<std::string_view> directories_;
  std::vector<File> files_;
  std::string_view program_;
};

}  // namespace tracer::detail
