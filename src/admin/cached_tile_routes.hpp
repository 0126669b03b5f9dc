// The admin listener's routes over a layer's cached tiles as they are, for
// quillmap-seed --export --cached-only and --import: which tiles of a box are
// cached, a cached tile's bytes without asking any upstream, and storing a tile
// brought from elsewhere as a fetch would store it.
//
//   GET  /layers/:layer/tiles?bbox=w,s,e,n&min_zoom=..&max_zoom=..[&after=z/x/y][&limit=n]
//        (or all=1 instead of the box) the cached tiles, one "z/x/y" line each
//        in key order (zoom, column, row), at most limit (default and cap
//        kTileListingLimit, 10,000); a page shorter than limit is the last,
//        the next page starts after the last line given
//   GET  /layers/:layer/tiles/:z/:x/:y  the cached bytes (image/png), fresh or
//        stale; 404 when the tile is not cached
//   POST /layers/:layer/tiles/:z/:x/:y[?replace=1]  the body, a PNG, stored as
//        a fetched tile is (file, then row; totals, eviction as usual): 200
//        {"stored": true}; 200 {"stored": false} when the tile is cached and
//        replace=1 is not given; 400 {"error"} for a body that is not a PNG or a
//        tile beyond zoom 19 or its zoom's columns and rows
//
// Unknown layers are answered 404 {"error"}, database failures 500 {"error"}.
//
//   add_cached_tile_routes(*routes, state);   // in admin_router, behind its guard
#pragma once

#include "http/router.hpp"
#include "tiles/app_state.hpp"
#include "upkeep/tile_selection.hpp"

namespace quillmap {

// The routes above. Call before serving.
void add_cached_tile_routes(Router& routes, AppState state);

}  // namespace quillmap
