// Web Mercator tiling as the tile URLs use it: at zoom z the world is 2^z by 2^z
// tiles, columns counted from 180° west, rows from the north. Used by the seeder
// to walk a box and by invalidation to select the cached tiles of one.
//
//   TileRange range = tile_range(LonLatBox{5.9, 45.8, 10.5, 47.8}, 12);
//   for (std::uint32_t x = range.min_x; x <= range.max_x; ++x) ...
#pragma once

#include <cstdint>

#include "storage/tile_range.hpp"

namespace quillmap {

inline constexpr std::uint8_t kMaxZoom = 19;  // the highest zoom the service serves
// Web Mercator's latitude limit, atan(sinh(pi)) in degrees: the square world map.
inline constexpr double kMaxMercatorLatitude = 85.0511287798066;

// A box in degrees, west to east and south to north (min not above max).
struct LonLatBox {
  double min_lon = 0;
  double min_lat = 0;
  double max_lon = 0;
  double max_lat = 0;
};

// The tiles at zoom z (at most kMaxZoom) that share area with an ordered box,
// latitudes clamped to ±kMaxMercatorLatitude. A box edge on a tile border does
// not take in the tile beyond it; a box of zero width or height still yields
// the tiles that contain it.
TileRange tile_range(const LonLatBox& box, std::uint8_t z);

// Every tile of zoom z.
TileRange whole_world(std::uint8_t z);

// The area of tile z/x/y in degrees (z at most kMaxZoom, x and y within it).
LonLatBox tile_bounds(std::uint8_t z, std::uint32_t x, std::uint32_t y);

}  // namespace quillmap
