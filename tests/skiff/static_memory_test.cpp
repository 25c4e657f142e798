/*
 * Serves sparse files of 1 GiB and 256 MiB from a server inside the test process and checks that
 * the peak resident memory barely moves. The fixture creates the files once for the whole suite,
 * and each test starts its own server on that folder. The two memory tests first fetch a tiny
 * file, then read the peak, fetch the large file and read the peak again. That order matters
 * because a peak never falls: one-time start-up costs must be in the first reading.
 */
#include "skiff/static_file_handler.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "static_test_support.hpp"

namespace {

using namespace static_test;

// Peak resident memory of this process (server and client threads), in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Download {
  int status = 0;
  std::string head;
  // Counts raw bytes after the head, so any transfer framing is included.
  std::uint64_t body_bytes = 0;
  std::string tail;  // the last bytes of the body
};

// Reads one answer to the end into one reused buffer, keeping only the head and
// the last bytes of the body, so that only the server's memory can grow (also
// under AddressSanitizer, which holds on to freed blocks).
Download download(int port, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Connection connection(port);
  connection.send(request_text("GET", target, headers));
  Download d;
  std::vector<char> buffer(1 << 16);
  std::string head;
  for (;;) {
    const std::size_t n = connection.receive(buffer, std::chrono::seconds(60));
    if (n == 0) break;
    std::string_view piece(buffer.data(), n);
    // A status of 0 also means that the head is still incomplete.
    if (d.status == 0) {
      head.append(piece);
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      d.head = head.substr(0, end + 4);
      // "HTTP/1.1 " takes nine characters, so the code is at offsets 9 to 11.
      d.status = std::stoi(d.head.substr(9, 3));
      // The read that completes the head may already carry body bytes, which must be counted too.
      piece = std::string_view(head).substr(end + 4);
      d.body_bytes += piece.size();
      d.tail = std::string(piece.substr(piece.size() > 16 ? piece.size() - 16 : 0));
      continue;
    }
    d.body_bytes += piece.size();
    if (piece.size() >= 16) {
      d.tail.assign(piece.substr(piece.size() - 16));
    } else {
      d.tail.append(piece);
      // A short piece pushes out the oldest bytes: 16 kept plus 5 new makes 21, so the first 5 go.
      if (d.tail.size() > 16) d.tail.erase(0, d.tail.size() - 16);
    }
  }
  return d;
}

class LargeFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    write_file(dir_->path() / "warm.txt", "warm up\n");
    // Sparse files: no disk space, and the page cache holds zeros only.
    { std::ofstream out(dir_->path() / "huge.bin", std::ios::binary); }
    fs::resize_file(dir_->path() / "huge.bin", kHuge);
    // Opening with in and out together keeps the contents; out alone would truncate the file to
    // nothing.
    std::fstream tail(dir_->path() / "huge.bin", std::ios::in | std::ios::out | std::ios::binary);
    // The marker's 8 bytes fill the last 8 positions, so the size stays exactly kHuge.
    tail.seekp(static_cast<std::streamoff>(kHuge - 8));
    tail << "THE-END!";
    tail.close();
    { std::ofstream out(dir_->path() / "huge.txt", std::ios::binary); }
    fs::resize_file(dir_->path() / "huge.txt", kHugeText);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static constexpr std::uint64_t kHuge = 1ull << 30;
  static constexpr std::uint64_t kHugeText = 256ull << 20;
  static TempDir* dir_;
};

TempDir* LargeFiles::dir_ = nullptr;

TEST_F(LargeFiles, OneGibFileLeavesMemoryFlat) {
  Running server(dir_->path());
  ASSERT_EQ(download(server.port(), "/warm.txt").status, 200);
  long before = peak_rss_kib();
  Download d = download(server.port(), "/huge.bin");
  long after = peak_rss_kib();
  std::cout << "[ memory   ] peak RSS " << before << " KiB before, " << after << " KiB after\n";
  EXPECT_EQ(d.status, 200) << d.head;
  EXPECT_NE(d.head.find("Content-Length: 1073741824\r\n"), std::string::npos) << d.head;
  EXPECT_EQ(d.body_bytes, kHuge);
  EXPECT_EQ(d.tail.substr(d.tail.size() - 8), "THE-END!");
  // The limit is 4 MiB, so buffering even a small share of the file fails the test.
  EXPECT_LT(after - before, 4 * 1024)
      << "peak RSS grew from " << before << " KiB to " << after << " KiB";
}

TEST_F(LargeFiles, RangeAtTheEndOfAOneGibFile) {
  Running server(dir_->path());
  // 1073741816 is 2^30 - 8, so the open-ended range covers just the marker.
  Download d = download(server.port(), "/huge.bin", {{"Range", "bytes=1073741816-"}});
  EXPECT_EQ(d.status, 206) << d.head;
  EXPECT_NE(d.head.find("Content-Range: bytes 1073741816-1073741823/1073741824\r\n"),
            std::string::npos)
      << d.head;
  // The tail holds up to 16 bytes, so equality also shows that no other bytes came before the
  // marker.
  EXPECT_EQ(d.tail, "THE-END!");
}

TEST_F(LargeFiles, CompressedStreamLeavesMemoryFlat) {
  Running server(dir_->path());
  ASSERT_EQ(download(server.port(), "/warm.txt", {{"Accept-Encoding", "gzip"}}).status, 200);
  long before = peak_rss_kib();
  Download d = download(server.port(), "/huge.txt", {{"Accept-Encoding", "gzip"}});
  long after = peak_rss_kib();
  std::cout << "[ memory   ] peak RSS " << before << " KiB before, " << after << " KiB after\n";
  EXPECT_EQ(d.status, 200) << d.head;
  EXPECT_NE(d.head.find("Content-Encoding: gzip\r\n"), std::string::npos) << d.head;
  // 256 MiB of zeros deflate about a thousandfold.
  EXPECT_GT(d.body_bytes, kHugeText / 2000);
  // The accepted size lies between about 134 KB and 537 KB.
  EXPECT_LT(d.body_bytes, kHugeText / 500);
  EXPECT_LT(after - before, 4 * 1024)
      << "peak RSS grew from " << before << " KiB to " << after << " KiB";
}

}  // namespace
