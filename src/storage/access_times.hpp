// The access times that hits record, waiting for the layer's next commit to
// write them all in one transaction, so that a hit never waits for the disk.
// Each worker thread records into a part of its own; take() gathers the parts
// and keeps one time per tile, the latest.
//
//   if (pending.record({z, x, y}, now)) ... ask for a commit soon ...
//   for (const AccessTime& a : pending.take()) ... write it ...
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.hpp"
#include "storage/tile_table.hpp"

namespace quillmap {

struct AccessTime {
  TileKey tile;
  std::int64_t second = 0;
};

class PendingAccessTimes {
 public:
  // Recorded times past which record() asks for them to be written sooner than
  // the next periodic write.
  static constexpr std::size_t kWriteSoonAfter = 4096;

  // parts: one per worker thread and one for every other thread.
  explicit PendingAccessTimes(std::size_t parts);

  // Records that the tile was served at second; true when the calling thread's
  // part has just reached kWriteSoonAfter times.
  bool record(const TileKey& tile, std::int64_t second);

  // Everything recorded so far, one time per tile (its latest), in key order.
  std::vector<AccessTime> take();

 private:
  struct Part {
    Mutex mutex;
    std::vector<AccessTime> times GUARDED_BY(mutex);
  };
  std::vector<std::unique_ptr<Part>> parts_;
};

}  // namespace quillmap
