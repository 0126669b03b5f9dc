/*
 * Spreads each count over per-thread shards and adds them up when read. A histogram is a run of
 * slots in those shards: observe() bumps one bucket and the nanosecond sum, and
 * cumulative_counts() turns the separate buckets into running totals, so observing costs two
 * additions however many buckets there are.
 */
#include "metrics/counters.hpp"

#include <algorithm>

#include "runtime/io_threads.hpp"

namespace quillmap::metrics {

ShardedCounters::ShardedCounters(std::size_t slots, std::size_t shards) {
  // Slots are rounded up to whole lines of eight: 9 slots take (9 + 7) / 8 = 2 lines.
  for (std::size_t i = 0; i < shards; ++i)
    shards_.push_back(std::make_unique<Line[]>((slots + 7) / 8));
}

std::size_t ShardedCounters::shard_index() const {
  // Indexes past the end share the last shard.
  return std::min(IoThreads::current_index(), shards_.size() - 1);
}

std::uint64_t ShardedCounters::sum(std::size_t slot) const {
  std::uint64_t total = 0;
  for (const Shard& shard : shards_) {
    total += shard[slot / 8].slots[slot % 8].load(std::memory_order_relaxed);
  }
  return total;
}

Histogram::Histogram(ShardedCounters& counters, std::size_t first_slot, Buckets buckets)
    : counters_(&counters), first_(first_slot), buckets_(buckets) {
  for (std::size_t i = 0; i < buckets.size() && i < bounds_ns_.size(); ++i) {
    bounds_ns_[i] = static_cast<std::int64_t>(buckets[i] * 1e9);
  }
}

void Histogram::observe(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero; the unsigned cast below would make it a huge sum.
  std::int64_t ns = std::max<std::int64_t>(duration.count(), 0);
  std::size_t bucket = 0;
  while (bucket < buckets_.size() && ns > bounds_ns_[bucket]) ++bucket;
  counters_->add(first_ + bucket);
  counters_->add(first_ + buckets_.size() + 1, static_cast<std::uint64_t>(ns));
}

std::vector<std::uint64_t> Histogram::cumulative_counts() const {
  std::vector<std::uint64_t> counts(buckets_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    running += counters_->sum(first_ + i);
    counts[i] = running;
  }
  return counts;
}

double Histogram::sum_seconds() const {
  return static_cast<double>(counters_->sum(first_ + buckets_.size() + 1)) / 1e9;
}

}  // namespace quillmap::metrics
