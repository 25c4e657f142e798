#include "base/heap.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

#if defined(__SANITIZE_ADDRESS__)
#define HEAP_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAP_TEST_SANITIZED 1
#endif
#endif

namespace {

using namespace std::chrono_literals;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Heap, FreedPagesInTheGapsGoBackOnTheNextTrim) {
#ifdef HEAP_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
  // 16 MiB in blocks small enough for the heap itself, every 16th kept: what
  // is freed lies between blocks in use, where free() alone leaves it.
  constexpr std::size_t kBlock = 4096, kBlocks = 4096;
  std::vector<std::unique_ptr<char[]>> blocks(kBlocks);
  for (auto& block : blocks) {
    block = std::make_unique<char[]>(kBlock);
    for (std::size_t i = 0; i < kBlock; i += 512) block[i] = 1;  // made resident
  }
  for (std::size_t i = 0; i < kBlocks; ++i)
    if (i % 16 != 15) blocks[i].reset();
  const std::size_t before = resident_bytes();

  // Leaked like the server's own loop: the trimming thread may still answer it.
  static auto& io = *new boost::asio::io_context;
  base::trim_heap_every(io.get_executor(), 10ms);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (resident_bytes() + 8 * 1024 * 1024 > before && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(100ms);
  EXPECT_LE(resident_bytes() + 8 * 1024 * 1024, before)
      << "resident " << resident_bytes() << " bytes, " << before << " before the trims";
}

}  // namespace
