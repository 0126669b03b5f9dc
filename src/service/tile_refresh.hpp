// The part of a miss, and of a background refresh, that talks to the outside
// world: the layer's sources are asked for one tile (fetch_from_sources) and
// what they give is stored (LayerState::store_tile), each store counted in the
// layer's metrics. The caller decides what to answer from the outcome.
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
#include "service/upstream.hpp"

namespace quillmap {

struct AppState;
struct LayerState;

struct TileRefresh {
  SourcesResult::Kind kind = SourcesResult::Kind::Failed;
  Bytes bytes;          // the tile, when kind is Fetched
  bool stored = false;  // the fetched tile's file and row were written
};

// Asks the layer's sources for the tile, watching `watch` around each fetch,
// and stores what they give. A failed store still gives the fetched bytes
// (stored false). Cancelled, it ends as fetch_from_sources does and stores nothing.
boost::asio::awaitable<TileRefresh> refresh_tile(const AppState& state, const LayerState& layer,
                                                 std::string_view layer_name, std::uint8_t z,
                                                 std::uint32_t x, std::uint32_t y,
                                                 ClientWatch& watch);

}  // namespace quillmap
