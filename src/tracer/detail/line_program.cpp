/*
 * Reads a DWARF line table header and interprets its program to map a code address to a file index
 * and line. The constructor runs read_header, which collects the opcode parameters, the directory
 * and file tables, and a view of the program bytes. Each find then replays those bytes from the
 * start with fresh registers and stops at the first row pair that encloses the address, and
 * file_name turns the resulting index into a path. Names and program are views into the caller's
 * sections, so that memory must outlive the object. All parsing goes through Reader, whose failure
 * flag sticks.
 */
#include "tracer/detail/line_program.hpp"

namespace tracer::detail {

// Little-endian reads within one section; a read past its end marks the
// reader failed and yields zero, so every loop over it ends.
class LineProgram::Reader {
 public:
  Reader(std::string_view data, std::uint64_t at) : data_(data), at_(at) {
    if (at > data.size()) failed_ = true;
  }

  bool failed() const { return failed_; }
  bool at_end() const { return failed_ || at_ >= data_.size(); }
  std::size_t at() const { return at_; }
  // The failed test comes first because a reader built with an offset past the end would make the
  // subtraction wrap.
  std::size_t left() const { return failed_ ? 0 : data_.size() - at_; }

  void skip(std::uint64_t count) {
    // Comparing with what is left, rather than adding to the position first, keeps a huge count
    // from overflowing.
    if (count > left()) {
      failed_ = true;
      return;
    }
    at_ += count;
  }
  std::uint8_t u8() {
    if (at_end()) return fail();
    return static_cast<std::uint8_t>(data_[at_++]);
  }
  std::uint64_t fixed(int size) {
    if (static_cast<std::size_t>(size) > left()) return fail();
    // The lowest byte comes first: 34 12 in hex reads as 0x1234.
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i)
      value |= std::uint64_t{static_cast<std::uint8_t>(data_[at_ + i])} << (8 * i);
    at_ += size;
    return value;
  }
  std::uint64_t uleb() {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t byte = u8();
      if (failed_) return 0;
      // Seven bits per byte, low group first: 0x81 0x01 gives 1 + (1 << 7) = 129. Groups from bit
      // 64 on are consumed but dropped, since shifting by 64 or more is undefined.
      if (shift < 64) value |= std::uint64_t{byte & 0x7fu} << shift;
      if (!(byte & 0x80)) return value;
    }
  }
  std::int64_t sleb() {
    std::uint64_t value = 0;
    int shift = 0;
    std::uint8_t byte = 0;
    do {
      byte = u8();
      if (failed_) return 0;
      if (shift < 64) value |= std::uint64_t{byte & 0x7fu} << shift;
      shift += 7;
    } while (byte & 0x80);
    // Bit 6 of the last byte is the sign, copied into all higher bits. The single byte 0x7e is 126
    // with that bit set, so it becomes -2.
    if (shift < 64 && (byte & 0x40)) value |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(value);
  }
  std::string_view cstring() {
    if (at_end()) return fail(), std::string_view();
    const std::size_t end = data_.find('\0', at_);
    // A string without its terminator fails the reader rather than returning the rest of the
    // section.
    if (end == std::string_view::npos) return fail(), std::string_view();
    std::string_view text = data_.substr(at_, end - at_);
    at_ = end + 1;
    return text;
  }

 private:
  std::uint8_t fail() {
    failed_ = true;
    return 0;
  }

  std::string_view data_;
  std::size_t at_;
  bool failed_ = false;
};

namespace {

// DWARF 5, 7.5.5 and 6.2.4.1: the forms and content types line headers use.
enum : std::uint64_t {
  FORM_DATA2 = 0x05,
  FORM_DATA4 = 0x06,
  FORM_DATA8 = 0x07,
  FORM_STRING = 0x08,
  FORM_BLOCK = 0x09,
  FORM_DATA1 = 0x0b,
  FORM_STRP = 0x0e,
  FORM_UDATA = 0x0f,
  FORM_DATA16 = 0x1e,
  FORM_LINE_STRP = 0x1f,
  LNCT_PATH = 1,
  LNCT_DIRECTORY_INDEX = 2,
};

// Standard opcodes (LNS) and extended ones (LNE) are separate number spaces, so the repeated
// values 1 and 2 do not clash: find looks at LNE values only after a 0 opcode.
enum : std::uint8_t {
  LNS_COPY = 1,
  LNS_ADVANCE_PC = 2,
  LNS_ADVANCE_LINE = 3,
  LNS_SET_FILE = 4,
  LNS_CONST_ADD_PC = 8,
  LNS_FIXED_ADVANCE_PC = 9,
  LNE_END_SEQUENCE = 1,
  LNE_SET_ADDRESS = 2,
};

std::string_view string_at(std::string_view section, std::uint64_t offset) {
  // A bad offset gives an empty name and leaves the reader alone, so one bad reference does not
  // spoil the table.
  if (offset >= section.size()) return {};
  std::string_view rest = section.substr(offset);
  return rest.substr(0, rest.find('\0'));
}

}  // namespace

LineProgram::LineProgram(const LineSections& sections, std::uint64_t offset) : sections_(sections) {
  ok_ = read_header(offset);
}

std::optional<LineProgram::Position> LineProgram::find(std::uint64_t address) const {
  if (!ok_) return std::nullopt;
  // These defaults are the register values that DWARF prescribes at the start of each sequence.
  struct Row {
    std::uint64_t address = 0;
    std::uint64_t file = 1;
    std::uint64_t line = 1;
  };
  Row row;
  Row previous;
  bool have_previous = false;
  // A new row: does the one before it cover the address?
  auto covered = [&](bool ends_sequence) {
    // A row covers addresses from its own up to, but excluding, the next row's. With rows at 0x10
    // and 0x18, 0x17 belongs to the first. When two rows share an address the later one wins, as
    // the earlier range is empty. After an end-of-sequence row nothing is kept, so gaps between
    // sequences match no row.
    if (have_previous && previous.address <= address && address < row.address) return true;
    previous = row;
    have_previous = !ends_sequence;
    return false;
  };
  Reader in(program_, 0);
  while (!in.at_end()) {
    const std::uint8_t opcode = in.u8();
    if (opcode >= opcode_base_) {  // special opcode: advance both, add a row
      // With opcode base 13, line base -5 and line range 14, opcode 75 gives 62: the address moves
      // 62 / 14 = 4 instruction units and the line by -5 + 62 % 14 = 1.
      const std::uint8_t adjusted = opcode - opcode_base_;
      row.address += static_cast<std::uint64_t>(adjusted / line_range_) * min_instruction_length_;
      row.line += line_base_ + adjusted % line_range_;
      if (covered(false)) return Position{previous.file, previous.line};
      continue;
    }
    switch (opcode) {
      case 0: {  // extended opcode
        const std::uint64_t length = in.uleb();
        if (length > in.left()) return std::nullopt;
        // Taken before the sub-opcode is read, because the length counts that byte too.
        const std::size_t end = in.at() + length;
        const std::uint8_t sub = length ? in.u8() : 0;
        if (sub == LNE_END_SEQUENCE) {
          if (covered(true)) return Position{previous.file, previous.line};
          // The next sequence starts from default registers, not from where this one ended.
          row = Row{};
        } else if (sub == LNE_SET_ADDRESS) {
          const std::uint64_t size = length - 1;
          if (size == 0 || size > 8) return std::nullopt;
          row.address = in.fixed(static_cast<int>(size));
        }
        // Moves to the declared end whatever was read, which also passes over sub-opcodes not
        // handled here.
        in.skip(end - in.at());
        break;
      }
      case LNS_COPY:
        if (covered(false)) return Position{previous.file, previous.line};
        break;
      case LNS_ADVANCE_PC:
        row.address += in.uleb() * min_instruction_length_;
        break;
      case LNS_ADVANCE_LINE:
        // A negative step works through unsigned wrap-around: adding the converted -2 subtracts 2.
        row.line += static_cast<std::uint64_t>(in.sleb());
        break;
      case LNS_SET_FILE:
        row.file = in.uleb();
        break;
      case LNS_CONST_ADD_PC:
        // The address step of special opcode 255, without its line step or row. With base 13 and
        // range 14 that is 242 / 14 = 17 units.
        row.address += std::uint64_t{(255u - opcode_base_) / line_range_} * min_instruction_length_;
        break;
      case LNS_FIXED_ADVANCE_PC:
        // This operand is a plain two-byte number and, unlike the other advances, is not scaled by
        // the instruction length.
        row.address += in.fixed(2);
        break;
      default:  // opcodes whose operands we only pass over
        // The header gives the operand count of each standard opcode, so unfamiliar ones can be
        // stepped over. The index is in range because opcodes from opcode_base_ up were handled
        // above.
        for (int i = 0; i < standard_lengths_[opcode]; ++i) in.uleb();
        break;
    }
  }
  return std::nullopt;
}

std::string LineProgram::file_name(std::uint64_t index) const {
  // Before version 5 entries count from 1 and directory 0 is the
  // compilation directory, which the table leaves out.
  if (version_ < 5) {
    if (index == 0) return {};
    --index;
  }
  if (index >= files_.size()) return {};
  const File& file = files_[index];
  if (file.name.empty() || file.name.front() == '/') return std::string(file.name);
  std::uint64_t directory = file.directory;
  if (directory == 0) return std::string(file.name);  // the compilation directory
  // Directory 1 is directories_[0] before version 5, but directories_[1] in version 5, where the
  // table lists the compilation directory itself as entry 0.
  if (version_ < 5) --directory;
  if (directory >= directories_.size() || directories_[directory].empty())
    return std::string(file.name);
  std::string name(directories_[directory]);
  if (name.back() != '/') name += '/';
  return name.append(file.name);
}

// One directory or file table of a version 5 header (DWARF 5, 6.2.4).
bool LineProgram::read_entry_table(Reader& in, bool files) {
  // The table describes itself: first the list of fields each entry has, then the entries. Fields
  // of no interest must still be read by their form, or the next field would start at the wrong
  // byte.
  const std::uint8_t format_count = in.u8();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> format;  // content type, form
  for (int i = 0; i < format_count && !in.failed(); ++i) {
    const std::uint64_t type = in.uleb();
    format.emplace_back(type, in.uleb());
  }
  const std::uint64_t count = in.uleb();
  // Every entry takes a byte at least, unless it has no fields at all.
  if (count > in.left() || (format.empty() && count > 0)) return false;
  for (std::uint64_t n = 0; n < count && !in.failed(); ++n) {
    File entry;
    for (const auto& [type, form] : format) {
      std::string_view text;
      std::uint64_t number = 0;
      switch (form) {
        case FORM_STRING:
          text = in.cstring();
          break;
        case FORM_LINE_STRP:
          text = string_at(sections_.line_str, in.fixed(offset_size_));
          break;
        case FORM_STRP:
          text = string_at(sections_.str, in.fixed(offset_size_));
          break;
        case FORM_UDATA:
          number = in.uleb();
          break;
        case FORM_DATA1:
          number = in.fixed(1);
          break;
        case FORM_DATA2:
          number = in.fixed(2);
          break;
        case FORM_DATA4:
          number = in.fixed(4);
          break;
        case FORM_DATA8:
          number = in.fixed(8);
          break;
        case FORM_DATA16:
          in.skip(16);
          break;
        case FORM_BLOCK:
          in.skip(in.uleb());
          break;
        default:
          return false;  // a form line tables do not use
      }
      if (type == LNCT_PATH) entry.name = text;
      if (type == LNCT_DIRECTORY_INDEX) entry.directory = number;
    }
    if (files)
      files_.push_back(entry);
    else
      directories_.push_back(entry.name);
  }
  return !in.failed();
}

// DWARF 5, 6.2.4 (and the earlier versions' subsets of it).
bool LineProgram::read_header(std::uint64_t offset) {
  Reader in(sections_.line, offset);
  std::uint64_t length = in.fixed(4);
  // This value is the escape for 64-bit DWARF: the real length follows in eight bytes, and later
  // section offsets are eight bytes wide as well.
  if (length == 0xffffffff) {
    offset_size_ = 8;
    length = in.fixed(8);
  }
  if (in.failed() || length > in.left()) return false;
  const std::size_t end = in.at() + length;
  version_ = static_cast<int>(in.fixed(2));
  if (version_ < 2 || version_ > 5) return false;
  if (version_ >= 5) {
    address_size_ = in.u8();
    in.u8();  // segment selector size
  }
  const std::uint64_t header_length = in.fixed(offset_size_);
  // The position is checked against the end before the subtraction, which would otherwise wrap.
  if (in.failed() || in.at() > end || header_length > end - in.at()) return false;
  const std::size_t program = in.at() + header_length;
  min_instruction_length_ = in.u8();
  if (version_ >= 4) in.u8();  // operations per instruction (VLIW only)
  in.u8();                     // default_is_stmt
  // The byte is signed: 0xfb means -5.
  line_base_ = static_cast<std::int8_t>(in.u8());
  line_range_ = in.u8();
  opcode_base_ = in.u8();
  // find divides by the line range, and a zero opcode base would turn opcode 0 into a special
  // opcode.
  if (in.failed() || line_range_ == 0 || opcode_base_ == 0) return false;
  standard_lengths_.assign(opcode_base_, 0);
  // Lengths are stored from opcode 1 on, so a base of 13 is followed by 12 bytes; slot 0 stays
  // unused.
  for (int i = 1; i < opcode_base_; ++i) standard_lengths_[i] = in.u8();
  if (version_ >= 5) {
    if (!read_entry_table(in, false) || !read_entry_table(in, true)) return false;
  } else {
    while (!in.failed()) {
      const std::string_view directory = in.cstring();
      // An empty string ends the list. A failed read also returns one, and the check after the
      // tables tells the two apart.
      if (directory.empty()) break;
      directories_.push_back(directory);
    }
    while (!in.failed()) {
      File file;
      file.name = in.cstring();
      if (file.name.empty()) break;
      file.directory = in.uleb();
      in.uleb();  // modification time
      in.uleb();  // length
      files_.push_back(file);
    }
  }
  if (in.failed() || program > end) return false;
  // Cut at the unit's end, so that find cannot run on into the next unit's table.
  program_ = sections_.line.substr(program, end - program);
  return true;
}

}  // namespace tracer::detail
