#include "app/runs/run_id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

namespace app::runs {
namespace {

constexpr std::uint64_t kRandALimit = std::uint64_t{1} << 12;
constexpr std::uint64_t kRandBLimit = std::uint64_t{1} << 62;

// The kernel's random bytes, fetched for 32 ids at a time: a system call per
// run was a tenth of what its record costs the loop.
std::array<std::uint64_t, 2> random_bits() {
  thread_local std::array<std::uint64_t, 64> pool;
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    auto* at = reinterpret_cast<unsigned char*>(pool.data());
    std::size_t left = sizeof pool;
    while (left > 0) {
      ssize_t got = ::getrandom(at, left, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "getrandom");
      }
      at += got;
      left -= static_cast<std::size_t>(got);
    }
    used = 0;
  }
  const std::array<std::uint64_t, 2> words{pool[used], pool[used + 1]};
  // Not kept once used.
  pool[used] = pool[used + 1] = 0;
  used += 2;
  return {words[0] % kRandALimit, words[1] % kRandBLimit};
}

// RFC 9562 6.2 method 2: within one millisecond (or when the clock went back)
// the next id is the last one's random part plus a random step of up to 2^32,
// so that it cannot be guessed from its neighbour, carrying into the timestamp
// when the 74 bits run out.
struct Monotonic {
  std::mutex mutex;
  std::uint64_t last_ms = 0;
  std::array<std::uint64_t, 2> last_random{};
};

}  // namespace

std::string format_uuid_v7(std::uint64_t unix_ms, std::array<std::uint64_t, 2> random) {
  const std::uint64_t high =
      (unix_ms & 0xFFFF'FFFF'FFFF) << 16 | 0x7000 | (random[0] % kRandALimit);
  const std::uint64_t low = std::uint64_t{0b10} << 62 | (random[1] % kRandBLimit);
  // 8-4-4-4-12 lower-case hex digits, written by hand: snprintf took a
  // tenth of what a run's record costs the loop.
  std::string text(36, '-');
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t at = 0;
  const auto put = [&](std::uint64_t bits, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
      text[at++] = kDigits[bits >> shift & 0xF];
  };
  put(high >> 32, 8);
  ++at;
  put(high >> 16 & 0xFFFF, 4);
  ++at;
  put(high & 0xFFFF, 4);
  ++at;
  put(low >> 48, 4);
  ++at;
  put(low & 0xFFFF'FFFF'FFFF, 12);
  return text;
}

std::string make_run_id() {
  static Monotonic state;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto fresh = random_bits();
  std::lock_guard lock(state.mutex);
  std::uint64_t ms = static_cast<std::uint64_t>(now);
  if (ms > state.last_ms) {
    state.last_random = fresh;
  } else {
    ms = state.last_ms;
    auto& [a, b] = state.last_random;
    b += (fresh[1] & 0xFFFF'FFFF) + 1;
    if (b >= kRandBLimit) {
      b -= kRandBLimit;
      if (++a == kRandALimit) {
        ++ms;
        state.last_random = fresh;
      }
    }
  }
  state.last_ms = ms;
  return format_uuid_v7(ms, state.last_random);
}

}  // namespace app::runs
