/*
 * Checks the line table reader against libdw on the running test binary, then feeds it damaged
 * tables. OwnDwarf opens the executable and hands out libdw's handle together with raw views of
 * the line sections, so both readers work on the same program. The first test walks the units and
 * puts the same addresses to both; the second copies the first unit's program, breaks it in
 * several ways and checks that lookups return, with a few inputs that must be refused outright. An
 * OwnDwarf has to outlive the views and rows taken from it.
 */
#include "tracer/detail/line_program.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using tracer::detail::LineProgram;
using tracer::detail::LineSections;

// This test binary's own DWARF, opened with libdw.
class OwnDwarf {
 public:
  // A failure at any step leaves dwarf_ null and the sections empty, so each test asserts on
  // dwarf() before using anything else.
  OwnDwarf() {
    dwfl_ = dwfl_begin(&callbacks_);
    module_ = dwfl_report_offline(dwfl_, "self", "/proc/self/exe", -1);
    dwfl_report_end(dwfl_, nullptr, nullptr);
    if (module_) dwarf_ = dwfl_module_getdwarf(module_, &bias_);
    if (!dwarf_) return;
    Elf* elf = dwarf_getelf(dwarf_);
    std::size_t names = 0;
    elf_getshdrstrndx(elf, &names);
    for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section));) {
      GElf_Shdr header;
      gelf_getshdr(section, &header);
      const char* name = elf_strptr(elf, names, header.sh_name);
      Elf_Data* data = elf_getdata(section, nullptr);
      if (!name || !data) continue;
      // The view borrows memory that belongs to the Dwfl session. It is valid until dwfl_end runs
      // in the destructor.
      std::string_view bytes(static_cast<const char*>(data->d_buf), data->d_size);
      if (std::strcmp(name, ".debug_line") == 0) sections_.line = bytes;
      if (std::strcmp(name, ".debug_line_str") == 0) sections_.line_str = bytes;
      if (std::strcmp(name, ".debug_str") == 0) sections_.str = bytes;
      if (std::strcmp(name, ".text") == 0)
        text_ = {header.sh_addr, header.sh_addr + header.sh_size};
    }
  }
  ~OwnDwarf() { dwfl_end(dwfl_); }

  Dwarf* dwarf() const { return dwarf_; }
  const LineSections& sections() const { return sections_; }
  // Whether `address` is code the program runs: the linker leaves the rows of
  // code it dropped (duplicate inline functions) at address 0, overlapping.
  bool in_text(Dwarf_Addr address) const {
    return address >= text_.first && address < text_.second;
  }

 private:
  static inline char* debuginfo_path_ = nullptr;
  // libdwfl keeps the pointer to this table for the whole session instead of copying it, so the
  // table is static.
  static inline const Dwfl_Callbacks callbacks_ = {
      .find_elf = dwfl_build_id_find_elf,
      .find_debuginfo = dwfl_build_id_find_debuginfo,
      .section_address = dwfl_offline_section_address,
      .debuginfo_path = &debuginfo_path_,
  };
  Dwfl* dwfl_ = nullptr;
  Dwfl_Module* module_ = nullptr;
  Dwarf* dwarf_ = nullptr;
  Dwarf_Addr bias_ = 0;
  LineSections sections_;
  // Half-open range of .text: the first address is inside, the second is one past the end. It
  // stays empty, with both at 0, if no such section is found.
  std::pair<Dwarf_Addr, Dwarf_Addr> text_;
};

// Every unit's rows, compared with libdw's answer for the same address: the
// row's own address and the one just before the next row.
TEST(LineProgram, FindsWhatLibdwFindsInThisBinary) {
  OwnDwarf own;
  ASSERT_NE(own.dwarf(), nullptr) << "no DWARF in the test binary";
  std::size_t compared = 0, units = 0;
  Dwarf_Off offset = 0, next = 0;
  std::size_t header_size = 0;
  while (dwarf_nextcu(own.dwarf(), offset, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die unit;
    const bool found = dwarf_offdie(own.dwarf(), offset + header_size, &unit) != nullptr;
    // Advanced before any of the checks below can skip the unit; otherwise a skipped unit would be
    // read again forever.
    offset = next;
    Dwarf_Attribute attribute;
    Dwarf_Word stmt_list = 0;
    if (!found || !dwarf_attr(&unit, DW_AT_stmt_list, &attribute) ||
        dwarf_formudata(&attribute, &stmt_list) != 0)
      continue;
    Dwarf_Lines* lines = nullptr;
    std::size_t count = 0;
    if (dwarf_getsrclines(&unit, &lines, &count) != 0 || count == 0) continue;
    LineProgram program(own.sections(), stmt_list);
    ASSERT_TRUE(program.ok()) << dwarf_diename(&unit);
    ++units;
    // Enough rows of every unit, and every row of the small ones.
    const std::size_t step = count / 200 + 1;
    // With 1000 rows the step is 6, so about 167 rows are tried; below 200 rows it is 1. The last
    // row is left out because each probe needs a following row.
    for (std::size_t i = 0; i + 1 < count; i += step) {
      Dwarf_Line* row = dwarf_onesrcline(lines, i);
      Dwarf_Line* following = dwarf_onesrcline(lines, i + 1);
      bool ends = false;
      Dwarf_Addr address = 0, next_address = 0;
      dwarf_lineendsequence(row, &ends);
      dwarf_lineaddr(row, &address);
      dwarf_lineaddr(following, &next_address);
      // An end-of-sequence row covers no code, and a row whose successor has the same address
      // covers an empty range. Neither has an address for which it alone is the answer.
      if (ends || next_address <= address || !own.in_text(address)) continue;
      for (Dwarf_Addr probe : {address, next_address - 1}) {
        Dwarf_Line* expected = dwarf_getsrc_die(&unit, probe);
        ASSERT_NE(expected, nullptr);
        int expected_line = 0;
        dwarf_lineno(expected, &expected_line);
        const char* expected_file = dwarf_linesrc(expected, nullptr, nullptr);
        auto position = program.find(probe);
        ASSERT_TRUE(position.has_value()) << dwarf_diename(&unit) << " at " << probe;
        EXPECT_EQ(static_cast<int>(position->line), expected_line)
            << dwarf_diename(&unit) << " at " << probe;
        // libdw joins the compilation directory to relative names; we do not.
        const std::string file = program.file_name(position->file);
        ASSERT_FALSE(file.empty());
        // A suffix test accepts both forms: an absolute name equals libdw's, and a relative one is
        // its tail.
        EXPECT_TRUE(expected_file && std::string_view(expected_file).ends_with(file))
            << (expected_file ? expected_file : "(none)") << " vs " << file;
        ++compared;
      }
    }
  }
  // Guards against a run that passes because nearly every unit or row was skipped.
  EXPECT_GT(units, 10u);
  EXPECT_GT(compared, 2000u);
}

// Truncations and corruptions of a real program: each lookup ends, within
// its bytes, with an answer or none.
TEST(LineProgram, MalformedProgramsEndTheLookup) {
  OwnDwarf own;
  ASSERT_NE(own.dwarf(), nullptr);
  const std::string_view line = own.sections().line;
  ASSERT_GT(line.size(), 64u);
  // The first unit's program, copied so that it can be damaged.
  const std::uint32_t length = static_cast<std::uint8_t>(line[0]) |
                               static_cast<std::uint8_t>(line[1]) << 8 |
                               static_cast<std::uint8_t>(line[2]) << 16 |
                               static_cast<std::uint32_t>(static_cast<std::uint8_t>(line[3])) << 24;
  // The length field does not count its own four bytes, hence the 4 added. The minimum keeps the
  // copy inside the section.
  const std::string original(line.substr(0, std::min<std::size_t>(length + 4, line.size())));
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases;
  // Cuts at 0 and 3 end before the four-byte length is complete; the last one loses just the final
  // byte.
  for (std::size_t cut : {0ul, 3ul, 10ul, 30ul, original.size() / 2, original.size() - 1})
    cases.push_back({"truncated", original.substr(0, cut)});
  std::string huge_length = original;
  // Read as little-endian this is 0x7fffffff, far more than the bytes that follow.
  huge_length.replace(0, 4, "\xff\xff\xff\x7f");
  cases.push_back({"length past the end", huge_length});
  std::string short_unit = original.substr(0, 12);
  // Twelve bytes are present but the unit claims three, which hold the two-byte version and one
  // byte more. The explicit size keeps the zero bytes in the string.
  short_unit.replace(0, 4, std::string("\x03\0\0\0", 4));
  cases.push_back({"unit shorter than its header", short_unit});
  std::string bad_version = original;
  bad_version[4] = 9;
  cases.push_back({"unknown version", bad_version});
  // The stride gives at most 40 damaged copies, spread over the header, the tables and the
  // opcodes.
  for (std::size_t at = 0; at < original.size(); at += original.size() / 40 + 1) {
    std::string flipped = original;
    flipped[at] = static_cast<char>(~flipped[at]);
    cases.push_back({"flipped byte", flipped});
  }
  for (const auto& c : cases) {
    LineSections sections{c.bytes, {}, {}};
    LineProgram program(sections, 0);
    // Nothing is expected of the answers, since a flipped byte may still leave a readable program.
    // The file index that comes back is used as well, because it may be damaged too.
    for (std::uint64_t address : {0ul, 0x1000ul, ~0ul}) {
      auto position = program.find(address);
      if (position) program.file_name(position->file);
    }
  }
  // Version 5 tables whose entries have no fields, claiming billions of them.
  const std::string header_start("\x05\0\x08\0", 4);  // version, address and selector sizes
  const std::string after_length("\x01\x01\x01\xfb\x0e\x0d\0\x01\x01\x01\x01\0\0\0\x01\0\0\x01",
                                 18);
  // The five bytes after the zero are a ULEB128 number: four groups of seven set bits and then
  // 0x0f give 0xffffffff. Entries without fields take no bytes, so running out of input can never
  // stop a loop over them.
  const std::string no_fields("\0\xff\xff\xff\xff\x0f", 6);  // no formats, 2^32 - 1 entries
  std::string body = after_length + no_fields + no_fields + "\x01";
  std::string header_length(4, '\0');
  // Counts from after this field to the first opcode. The body has 18 + 6 + 6 + 1 = 31 bytes and
  // its last is the program, so the value is 30.
  header_length[0] = static_cast<char>(body.size() - 1);
  std::string unit = header_start + header_length + body;
  std::string unit_length(4, '\0');
  // The unit is 4 + 4 + 31 = 39 bytes, so one byte of the length is enough.
  unit_length[0] = static_cast<char>(unit.size());
  EXPECT_FALSE(LineProgram(LineSections{unit_length + unit, {}, {}}, 0).ok());

  LineSections empty;
  EXPECT_FALSE(LineProgram(empty, 0).ok());
  // The bytes are good here, but the offset starts beyond their end.
  EXPECT_FALSE(LineProgram(LineSections{original, {}, {}}, original.size() + 5).ok());
}

}  // namespace
