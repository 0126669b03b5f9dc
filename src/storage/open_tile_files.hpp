// Open descriptors of recently read tile files, so that a hit reads its file
// without the open (and its walk down the cache's directories) and the close.
//
// A kept descriptor is used only while it gives what a read of the file by its
// path would give at that moment: the row just read must be the row it was kept
// with (fetched_at and file_size), and the file must still be linked and hold
// exactly file_size bytes. Tile files are never changed in place: a store renames
// a new file over the old one and eviction and purge unlink it, which leaves a
// kept descriptor's file unlinked, so a use after either reads the path again.
// Whoever replaces or removes a tile's file calls drop() after, so that a removed
// file's space is freed at once rather than when its descriptor ages out.
//
//   if (auto bytes = files.read(row)) return *bytes;
//   ... open the path, read it whole ...
//   files.keep(row, std::move(fd));
//
// Bounded: at most capacity descriptors; when full, one not used since it was
// kept (or since the clock hand last passed it) is closed; capacity 0 keeps
// none. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "base/mutex.hpp"
#include "storage/tile_rows.hpp"

namespace quillmap {

class OpenTileFiles {
 public:
  explicit OpenTileFiles(std::size_t capacity);
  ~OpenTileFiles();
  OpenTileFiles(const OpenTileFiles&) = delete;
  OpenTileFiles& operator=(const OpenTileFiles&) = delete;

  // The tile's bytes through its kept descriptor, when one passes the checks
  // above and the page cache holds the whole file; nothing otherwise (a
  // descriptor that failed a check is closed): then read the file by its path.
  // Never waits for the disk.
  std::optional<std::string> read(const TileMeta& row);

  // Keeps fd, an open descriptor of the tile's file whose whole content was
  // just read and matched row, in place of any kept before.
  void keep(const TileMeta& row, UniqueFd fd);

  // Closes the tile's kept descriptor, if any.
  void drop(std::uint8_t z, std::uint32_t x, std::uint32_t y);

  std::size_t size() const;

  // The descriptors the service may keep in all, given the process's limit on
  // open descriptors: half of it, at most kMaxBudget, so that clients and
  // upstream transfers keep the rest.
  static constexpr std::size_t kMaxBudget = 16384;
  static std::size_t descriptor_budget();

 private:
  // One kept descriptor; fd -1 marks a free slot.
  struct Slot {
    int fd = -1;
    std::uint8_t z = 0;
    bool used_since_kept = false;  // the clock hand's second chance
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::int64_t fetched_at = 0;
    std::int64_t file_size = 0;
  };
  // An open-addressed table (linear probing) in one allocation, with a clock
  // hand for replacement: kept descriptors cost a few dozen bytes each and
  // leave no long-lived small blocks among the requests' allocations. One lock
  // per shard, so that the I/O threads seldom meet.
  struct Shard {
    Mutex mutex;
    std::vector<Slot> slots GUARDED_BY(mutex);
    std::size_t count GUARDED_BY(mutex) = 0;
    std::size_t hand GUARDED_BY(mutex) = 0;
  };
  static constexpr std::size_t kShards = 8;

  static std::size_t home_of(const Shard& shard, std::uint8_t z, std::uint32_t x, std::uint32_t y)
      REQUIRES(shard.mutex);
  // The index of the tile's slot, or nothing.
  static std::optional<std::size_t> find(const Shard& shard, std::uint8_t z, std::uint32_t x,
                                         std::uint32_t y) REQUIRES(shard.mutex);
  // Closes the slot's descriptor and closes the gap it leaves in its probe run.
  static void erase(Shard& shard, std::size_t index) REQUIRES(shard.mutex);
  // Frees one slot by the clock: the first one not used since kept or passed.
  static void evict_one(Shard& shard) REQUIRES(shard.mutex);
  Shard& shard_of(std::uint8_t z, std::uint32_t x, std::uint32_t y);

  std::size_t shard_capacity_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace quillmap
