// The part of a miss, and of a background refresh, that talks to the outside
// world: the layer's sources are asked for one tile (fetch_from_sources) and
// what they give is stored (LayerState::store_tile), each store counted in the
// layer's metrics. The caller decides what to answer from the outcome.
//
// With revalidate_upstream, the primary's validators are kept with each tile it
// gives (storage/tile_validators), and a refresh of a tile whose row has them
// and whose copy reads back whole asks the primary conditionally, unless the
// tile is not settled in stores_in_flight (a store is under way, or one put
// its file in place without its row, so the row's validators may name an
// older copy; it is fetched whole, and a store that writes its row settles
// it): a 304 keeps the file as it is and records the refresh in the row as a
// store would (TileWrite::revalidated: fetched_at = last_accessed_at = now,
// unless the tile was stored again meanwhile), and the copy is the refresh's
// tile.
//
//   TileRefresh got = co_await refresh_tile(state, layer, "osm", z, x, y, watch);
//   if (got.kind == SourcesResult::Kind::Fetched) answer(got.bytes);
//
// Runs on the calling coroutine's executor; thread-safe as its parts are.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "http/router.hpp"
#include "tiles/upstream.hpp"

namespace quillmap {

struct AppState;
struct LayerState;

struct TileRefresh {
  // Never NotModified: a revalidated copy comes back as Fetched.
  SourcesResult::Kind kind = SourcesResult::Kind::Failed;
  Bytes bytes;               // the tile, when kind is Fetched
  bool stored = false;       // the fetched tile's file and row were written, or the
                             // revalidated row recorded (or left to a newer store)
  bool revalidated = false;  // the primary said the cached copy is current (304)
};

// Asks the layer's sources for the tile, watching `watch` around each fetch,
// and stores what they give. A failed store still gives the fetched bytes
// (stored false). Cancelled, it ends as fetch_from_sources does and stores
// nothing. With revalidate_upstream, looks up the tile's row and validators and
// reads its copy first (see above); a validator longer than 1 KiB is not kept.
boost::asio::awaitable<TileRefresh> refresh_tile(const AppState& state, const LayerState& layer,
                                                 std::string_view layer_name, std::uint8_t z,
                                                 std::uint32_t x, std::uint32_t y,
                                                 ClientWatch& watch);

}  // namespace quillmap
