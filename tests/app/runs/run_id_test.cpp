#include "app/runs/run_id.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(RunId, FormatsTheExampleOfRfc9562) {
  // RFC 9562 A.6: unix_ts_ms 0x017F22E279B0, rand_a 0xCC3, rand_b 0x18C4DC0C0C07398F.
  EXPECT_EQ(app::runs::format_uuid_v7(0x017F22E279B0, {0xCC3, 0x18C4DC0C0C07398F}),
            "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
}

TEST(RunId, CarriesVersionVariantAndTheCurrentTime) {
  static const std::regex kForm(
      "[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::uint64_t before = now_ms();
  const std::string id = app::runs::make_run_id();
  const std::uint64_t after = now_ms();
  ASSERT_TRUE(std::regex_match(id, kForm)) << id;
  const std::uint64_t stamp = std::stoull(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
  // The timestamp may run ahead of the clock by the ids made in the same millisecond.
  EXPECT_GE(stamp, before) << id;
  EXPECT_LE(stamp, after + 1) << id;
}

TEST(RunId, IncreasesStrictlyAcrossThreadsWithinOneMillisecond) {
  // Many ids share a millisecond here: each thread's must still rise, and none repeat.
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (auto& ids : made)
    threads.emplace_back([&ids] {
      for (int i = 0; i < kEach; ++i) ids.push_back(app::runs::make_run_id());
    });
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : made) {
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
}

}  // namespace
