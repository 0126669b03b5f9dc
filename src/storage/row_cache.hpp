// Rows of recently requested tiles, kept in memory so that a hit reads no
// database. The layer's WriteBatcher keeps it true to what it commits: a
// stored row is put, a removed or expired one erased, before the change's
// waiter resumes, so a lookup that starts after a change returned never sees
// the row before it. A lookup that missed fills the cache with what it read,
// stamped before the read, so that a change committed meanwhile wins. Changes
// by another process are the batcher's to notice (PRAGMA data_version), and it
// clears the cache when it does.
//
//   if (auto row = cache.get(z, x, y)) return *row;
//   auto stamp = cache.stamp(z, x, y);
//   ... read the row ...
//   cache.fill(stamp, row);
//
// Bounded: at most capacity rows, about 40 bytes each. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "storage/tile_rows.hpp"
#include "storage/tile_table.hpp"

namespace quillmap {

class RowCache {
 private:
  struct Times {
    std::int64_t fetched_at = 0;
    std::int64_t last_accessed_at = 0;
    std::int64_t file_size = 0;
  };

 public:
  using Stamp = TileTable<Times>::Stamp;

  explicit RowCache(std::size_t capacity) : table_(capacity) {}

  std::optional<TileMeta> get(std::uint8_t z, std::uint32_t x, std::uint32_t y);

  // Taken before a lookup of the database whose row fill() puts.
  Stamp stamp(std::uint8_t z, std::uint32_t x, std::uint32_t y) const {
    return table_.stamp({z, x, y});
  }
  // Puts the row read from the database unless a change came since stamp.
  void fill(Stamp stamp, const TileMeta& row);

  // A committed change: the tile's row is now row.
  void put(const TileMeta& row);
  // A committed change: the tile's row is gone or other than cached.
  void erase(std::uint8_t z, std::uint32_t x, std::uint32_t y) { table_.erase({z, x, y}); }
  // The tile was served at second: its cached row's access time, if it has one,
  // rises to it.
  void accessed(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::int64_t second);
  // Rows changed behind this process's back: forgets them all.
  void clear() { table_.clear(); }

  std::size_t size() const { return table_.size(); }

 private:
  TileTable<Times> table_;
};

}  // namespace quillmap
