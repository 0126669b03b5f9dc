/*
 * Buffers access times in parts with a mutex each and merges them on demand. record() appends
 * duplicates freely; take() sorts and deduplicates with no lock held.
 */
#include "storage/access_times.hpp"

#include <algorithm>
#include <tuple>

#include "runtime/io_threads.hpp"

namespace quillmap {

PendingAccessTimes::PendingAccessTimes(std::size_t parts) {
  for (std::size_t i = 0; i < std::max<std::size_t>(parts, 1); ++i) {
    parts_.push_back(std::make_unique<Part>());
  }
}

bool PendingAccessTimes::record(const TileKey& tile, std::int64_t second) {
  // At least one part exists, so size() - 1 cannot wrap.
  Part& part = *parts_[std::min(IoThreads::current_index(), parts_.size() - 1)];
  MutexLock lock(part.mutex);
  part.times.push_back({tile, second});
  // Equality signals once per filling: the 4097th time returns false.
  return part.times.size() == kWriteSoonAfter;
}

std::vector<AccessTime> PendingAccessTimes::take() {
  std::vector<AccessTime> all;
  for (auto& part : parts_) {
    std::vector<AccessTime> times;
    {
      MutexLock lock(part->mutex);
      times.swap(part->times);
    }
    all.insert(all.end(), times.begin(), times.end());
  }
  // Latest first within each tile, then one per tile.
  std::sort(all.begin(), all.end(), [](const AccessTime& a, const AccessTime& b) {
    // Seconds compare swapped: of 100 and 250 for one tile, 250 sorts first and unique() keeps it.
    return std::tie(a.tile.z, a.tile.x, a.tile.y, b.second) <
           std::tie(b.tile.z, b.tile.x, b.tile.y, a.second);
  });
  auto last = std::unique(all.begin(), all.end(), [](const AccessTime& a, const AccessTime& b) {
    return a.tile == b.tile;
  });
  all.erase(last, all.end());
  return all;
}

}  // namespace quillmap
