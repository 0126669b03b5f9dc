// A rectangle of tiles at one zoom level, the unit in which areas of the cache
// are selected (the seeder's walk, invalidation by box) and listed
// (list_rows_in_range).
#pragma once

#include <cstdint>

namespace quillmap {

// Columns min_x..max_x and rows min_y..max_y of zoom z; both bounds inclusive.
struct TileRange {
  std::uint8_t z = 0;
  std::uint32_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;

  std::uint64_t count() const {
    return std::uint64_t{max_x - min_x + 1} * std::uint64_t{max_y - min_y + 1};
  }
  bool contains(std::uint32_t x, std::uint32_t y) const {
    return x >= min_x && x <= max_x && y >= min_y && y <= max_y;
  }
};

}  // namespace quillmap
