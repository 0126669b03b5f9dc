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
// Bounded: at most capacity descriptors, the least recently used closed first;
// capacity 0 keeps none. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/file_io.hpp"
#include "base/mutex.hpp"
#include "storage/tile_rows.hpp"

namespace quillmap {

class OpenTileFiles {
 public:
  explicit OpenTileFiles(std::size_t capacity);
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
  struct Key {
    std::uint8_t z;
    std::uint32_t x;
    std::uint32_t y;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Entry {
    Key key;
    UniqueFd fd;
    std::int64_t fetched_at;
    std::int64_t file_size;
  };
  // One lock per shard, so that the I/O threads seldom meet.
  struct Shard {
    Mutex mutex;
    std::list<Entry> entries GUARDED_BY(mutex);  // most recently used first
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index GUARDED_BY(mutex);
  };
  static constexpr std::size_t kShards = 8;

  Shard& shard_of(const Key& key);
  static void erase(Shard& shard, std::list<Entry>::iterator entry) REQUIRES(shard.mutex);

  std::size_t shard_capacity_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace quillmap
