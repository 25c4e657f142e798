/*
 * Feeds a LineBuffer sequences of reads and checks the lines that come out and how its allocation
 * grows and shrinks. One table-driven test appends a read, takes complete lines until there are
 * none, goes on to the next read, and takes the unfinished rest once after the last.
 */
#include "app/detail/line_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using app::detail::LineBuffer;
using Lines = std::vector<std::string>;

// `text` in reads of `size` bytes.
std::vector<std::string> in_reads(const std::string& text, std::size_t size) {
  std::vector<std::string> reads;
  // substr clamps at the end, so the last read may be shorter, and an empty text gives no reads.
  // The size must not be zero, or the position would not advance.
  for (std::size_t at = 0; at < text.size(); at += size) reads.push_back(text.substr(at, size));
  return reads;
}

TEST(LineBufferTest, CutsReadsIntoLines) {
  const std::string huge(3 * LineBuffer::kKeptCapacity, 'x');
  std::vector<std::string> huge_reads = in_reads(huge + "\r\nafter\n", 64 * 1024);
  struct Case {
    std::string what;
    std::vector<std::string> reads;
    Lines lines;  // taken after every read, and what is left at the end
    bool grows_past_kept = false;
  };
  // A CR is dropped just when an LF follows it: "a\rb\n\r\n" gives "a\rb" and "", while "end\r"
  // keeps its CR because no LF ever comes.
  const std::vector<Case> cases = {
      {"no output", {}, {}},
      {"empty reads", {"", ""}, {}},
      {"CRLF", {"one\r\ntwo\r\n"}, {"one", "two"}},
      {"CR and LF in two reads", {"one\r", "\ntwo\n"}, {"one", "two"}},
      {"bare CR kept", {"a\rb\n\r\n"}, {"a\rb", ""}},
      {"CR at the end kept", {"end\r"}, {"end\r"}},
      {"a line split across reads", {"par", "tial", " line\nnext\n"}, {"partial line", "next"}},
      {"final line without LF", {"one\ntwo"}, {"one", "two"}},
      {"empty lines", {"\n", "\n\n", "x\n"}, {"", "", "", "x"}},
      {"lines left over slide to the front",
       {"a\nbb", "b\ncc", "c\nd", "d\n"},
       {"a", "bbb", "ccc", "dd"}},
      {"an oversized line", huge_reads, {huge, "after"}, true},
  };
  for (const Case& c : cases) {
    LineBuffer buffer;
    Lines lines;
    std::size_t peak = 0;
    for (const std::string& read : c.reads) {
      buffer.append(read.data(), read.size());
      // The capacity is sampled before lines are taken, since taking them may already give memory
      // back.
      peak = std::max(peak, buffer.capacity());
      while (auto line = buffer.take_line()) lines.push_back(std::move(*line));
    }
    if (auto rest = buffer.take_rest()) lines.push_back(std::move(*rest));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the huge line; the count is
    // shown instead.
    EXPECT_TRUE(lines == c.lines) << c.what << ": got " << lines.size() << " lines";
    EXPECT_EQ(buffer.take_line(), std::nullopt) << c.what;
    EXPECT_EQ(buffer.take_rest(), std::nullopt) << c.what << ": the end stays the end";
    EXPECT_EQ(peak > LineBuffer::kKeptCapacity, c.grows_past_kept) << c.what;
    EXPECT_LE(buffer.capacity(), LineBuffer::kKeptCapacity)
        << c.what << ": an emptied buffer gives a huge allocation back";
  }
}

}  // namespace
