// Observations counted in buckets of fixed upper bounds, as a Prometheus
// histogram shows them: the bounds are given once, by the caller, and the
// counts are kept per bucket (cumulated only when shown).
//
//   static constexpr std::array<double, 3> kBounds = {.01, .1, 1};
//   base::Histogram latency(kBounds);
//   latency.observe(0.05);  // counted under .1 (and so under 1 and +Inf)
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace base {

class Histogram {
 public:
  // `bounds` rise, and outlive the histogram (a constant table).
  explicit Histogram(std::span<const double> bounds)
      : bounds_(bounds), counts_(bounds.size() + 1) {}

  void observe(double value) {
    std::size_t bucket = 0;
    while (bucket < bounds_.size() && value > bounds_[bucket]) ++bucket;
    ++counts_[bucket];
    ++count_;
    sum_ += value;
  }

  std::span<const double> bounds() const { return bounds_; }
  // Per bucket, not cumulative; the last is beyond every bound (+Inf).
  const std::vector<std::uint64_t>& counts() const { return counts_; }
  std::uint64_t count() const { return count_; }
  double sum() const { return sum_; }

 private:
  std::span<const double> bounds_;
  std::vector<std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

}  // namespace base
