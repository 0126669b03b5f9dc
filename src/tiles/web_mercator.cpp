#include "tiles/web_mercator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace quillmap {
namespace {

// Tile coordinates as fractions: the integer part is the tile, the rest the
// position inside it.
double column_position(double lon, std::uint8_t z) {
  return (lon + 180.0) / 360.0 * std::ldexp(1.0, z);
}

double row_position(double lat, std::uint8_t z) {
  double phi =
      std::clamp(lat, -kMaxMercatorLatitude, kMaxMercatorLatitude) * std::numbers::pi / 180.0;
  return (1.0 - std::asinh(std::tan(phi)) / std::numbers::pi) / 2.0 * std::ldexp(1.0, z);
}

std::uint32_t tile_index(double position, std::uint8_t z) {
  return static_cast<std::uint32_t>(std::clamp(position, 0.0, std::ldexp(1.0, z) - 1.0));
}

// The tiles from the one containing low to the last one that reaches past high.
std::pair<std::uint32_t, std::uint32_t> index_span(double low, double high, std::uint8_t z) {
  std::uint32_t first = tile_index(std::floor(low), z);
  std::uint32_t last = tile_index(std::ceil(high) - 1.0, z);
  return {first, std::max(first, last)};
}

}  // namespace

TileRange tile_range(const LonLatBox& box, std::uint8_t z) {
  auto [min_x, max_x] =
      index_span(column_position(box.min_lon, z), column_position(box.max_lon, z), z);
  // Rows count from the north.
  auto [min_y, max_y] = index_span(row_position(box.max_lat, z), row_position(box.min_lat, z), z);
  return TileRange{z, min_x, max_x, min_y, max_y};
}

LonLatBox tile_bounds(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  const double n = std::ldexp(1.0, z);
  auto lon = [n](double column) { return column / n * 360.0 - 180.0; };
  auto lat = [n](double row) {
    return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * row / n))) * 180.0 /
           std::numbers::pi;
  };
  return LonLatBox{lon(x), lat(y + 1.0), lon(x + 1.0), lat(y)};
}

TileRange whole_world(std::uint8_t z) {
  std::uint32_t last = (std::uint32_t{1} << z) - 1;
  return TileRange{z, 0, last, 0, last};
}

}  // namespace quillmap
