// The counters under every metric: sums kept in per-thread shards, so that
// counting from many threads never contends, and histograms laid out in them.
//
//   ShardedCounters counters(slots, IoThreads count + 1);
//   counters.add(slot);                        // on any thread, never locks
//   Histogram h(counters, first_slot, buckets);
//   h.observe(elapsed);
//   std::vector<std::uint64_t> counts = h.cumulative_counts();  // at scrape time
//
// Thread-safe: add and observe are relaxed atomic additions, reads sum the shards.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quillmap::metrics {

// Counters summed over per-thread shards; each shard is a row of slots of its
// own cache lines, so that threads never write to the same line.
class ShardedCounters {
 public:
  ShardedCounters(std::size_t slots, std::size_t shards);

  void add(std::size_t slot, std::uint64_t n = 1) {
    shards_[shard_index()][slot / 8].slots[slot % 8].fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t sum(std::size_t slot) const;

 private:
  struct alignas(64) Line {
    std::atomic<std::uint64_t> slots[8];
  };
  using Shard = std::unique_ptr<Line[]>;
  std::size_t shard_index() const;

  std::vector<Shard> shards_;
};

// Fixed upper bounds (seconds), ascending; +Inf is implied.
using Buckets = std::span<const double>;

// A histogram's slots in a ShardedCounters: one per bucket, +Inf included, and
// the sum of the observations in nanoseconds.
class Histogram {
 public:
  Histogram(ShardedCounters& counters, std::size_t first_slot, Buckets buckets);
  static std::size_t slots_for(Buckets buckets) { return buckets.size() + 2; }

  void observe(std::chrono::nanoseconds duration);

  Buckets buckets() const { return buckets_; }
  std::vector<std::uint64_t> cumulative_counts() const;  // one per bucket, then +Inf
  double sum_seconds() const;

 private:
  ShardedCounters* counters_;
  std::size_t first_;
  Buckets buckets_;
  std::array<std::int64_t, 24> bounds_ns_{};
};

}  // namespace quillmap::metrics
