/*
 * Translates between whole rows and table entries, which hold the times and the size while the
 * tile's coordinates serve as the key.
 */
#include "storage/row_cache.hpp"

#include <algorithm>

namespace quillmap {

std::optional<TileMeta> RowCache::get(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  std::optional<TileMeta> row;
  table_.visit({z, x, y}, [&](const Times& times) {
    row = TileMeta{z, x, y, times.fetched_at, times.last_accessed_at, times.file_size};
    return TileTable<Times>::Keep;
  });
  return row;
}

void RowCache::fill(Stamp stamp, const TileMeta& row) {
  table_.fill({row.z, row.x, row.y}, stamp,
              Times{row.fetched_at, row.last_accessed_at, row.file_size});
}

void RowCache::put(const TileMeta& row) {
  table_.put({row.z, row.x, row.y}, Times{row.fetched_at, row.last_accessed_at, row.file_size});
}

void RowCache::accessed(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::int64_t second) {
  table_.visit({z, x, y}, [&](Times& times) {
    // Taking the larger value keeps the time from going back when reports arrive out of order: 90
    // after 100 leaves 100.
    times.last_accessed_at = std::max(times.last_accessed_at, second);
    return TileTable<Times>::Keep;
  });
}

}  // namespace quillmap
