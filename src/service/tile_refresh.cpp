/*
 * Fetches one tile from the layer's sources and, only when that yields a tile, stores it and
 * records the outcome for the caller.
 */
#include "service/tile_refresh.hpp"

#include <utility>

#include "service/app_state.hpp"

namespace quillmap {

boost::asio::awaitable<TileRefresh> refresh_tile(const AppState& state, const LayerState& layer,
                                                 std::string_view layer_name, std::uint8_t z,
                                                 std::uint32_t x, std::uint32_t y,
                                                 ClientWatch& watch) {
  SourcesResult got = co_await fetch_from_sources(
      *state.client, layer.config, layer_name, z, x, y, state.config->user_agent,
      state.upstream_backoff, layer.metrics, watch, layer.upstream_places.get());
  TileRefresh refresh{got.kind, std::move(got.bytes), false};
  if (refresh.kind == SourcesResult::Kind::Fetched) {
    // The bytes are not moved, since the caller still needs them in refresh whether or not the
    // store succeeds.
    Result<void> stored = co_await layer.store_tile(z, x, y, refresh.bytes);
    // Handed the whole result, so failed stores are reported to the metrics too.
    metrics::count_store(layer.metrics, stored);
    refresh.stored = stored.has_value();
  }
  co_return refresh;
}

}  // namespace quillmap
