// Which tiles of a layer an expire or a purge applies to, as an operator names
// them: a renderer's expiry list (one "z/x/y" per line), a box in degrees with
// a range of zooms, or the whole layer. Parsing validates everything before
// anything is changed, and each error says what is wrong in words an operator
// can act on.
//
//   auto selection = parse_selection(query_parameters(query), body);
//   if (!selection) return bad_request(selection.error().message);
//   for (const TileRange& range : selection->ranges) ...   // box and all
//   for (const TileAddress& tile : selection->tiles) ...   // list
//
// Pure functions; thread-safe.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "storage/tile_range.hpp"
#include "tiles/web_mercator.hpp"

namespace quillmap {

// Most tiles one page of the admin listener's listing of cached tiles holds
// (GET /layers/:layer/tiles); quillmap-seed pages through it.
inline constexpr std::size_t kTileListingLimit = 10'000;

// Largest request body the admin listener reads: an expiry list of a few
// hundred thousand tiles fits in one request. quillmap-seed --import refuses a
// file holding a tile above it before it sends anything.
inline constexpr std::uint64_t kAdminBodyLimit = 16 * 1024 * 1024;

// The first bytes of every PNG file: the admin listener stores, and
// quillmap-seed exports, only tiles that start with them.
inline constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

struct TileAddress {
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  auto operator<=>(const TileAddress&) const = default;
};

struct TileSelection {
  enum class Kind { List, Box, All };
  Kind kind = Kind::List;
  std::vector<TileAddress> tiles;  // List: in key order, each once
  std::vector<TileRange> ranges;   // Box and All: one per zoom, lowest first

  // "list", "bbox" or "all", as the log and the answers name the kind.
  std::string_view kind_name() const;
  // The tiles named: those of the list or of the box; 0 for All, which names
  // whatever is cached.
  std::uint64_t named_tiles() const;
};

// An expiry list: one "z/x/y" per line, with an optional ".png", surrounding
// blanks and blank lines ignored; zooms at most kMaxZoom, columns and rows
// within their zoom. Repeated tiles count once. Errors name the first bad line:
// 'line 3: "12/5" is not z/x/y'.
Result<std::vector<TileAddress>> parse_tile_list(std::string_view text);

// "min_lon,min_lat,max_lon,max_lat" in degrees: longitudes within ±180,
// latitudes within Web Mercator's ±85.0511, min not above max.
Result<LonLatBox> parse_bbox(std::string_view text);

// The tiles of the box at zooms min_zoom..max_zoom (at most kMaxZoom, ordered).
Result<TileSelection> box_selection(const LonLatBox& box, unsigned min_zoom, unsigned max_zoom);

// The whole layer: every zoom, whole.
TileSelection all_tiles();

// The selection of an invalidation request: exactly one of a list in the body,
// bbox with min_zoom and max_zoom, or all=1. Errors: no selection or two, an
// unknown parameter, and whatever the parts' parsers reject.
Result<TileSelection> parse_selection(const std::vector<std::pair<std::string, std::string>>& query,
                                      std::string_view body);

}  // namespace quillmap
