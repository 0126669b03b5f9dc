#include "tiles/tile_refresh.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "tiles/app_state.hpp"

namespace quillmap {
namespace {

// Longer validators are not kept: no tile server sends them, and each row
// would carry them.
constexpr std::size_t kMaxValidatorBytes = 1024;

// What a conditional refresh asks about: the row as read with its validators,
// and the copy, read back whole.
struct CachedCopy {
  ValidatedRow validated;
  Bytes bytes;
};

boost::asio::awaitable<std::optional<CachedCopy>> cached_copy(const LayerState& layer,
                                                              std::uint8_t z, std::uint32_t x,
                                                              std::uint32_t y) {
  auto validated = layer.db->lookup_validated(z, x, y);
  if (!validated || !*validated) co_return std::nullopt;
  const TileMeta& row = (*validated)->row;
  auto read = co_await layer.read_whole_copy(row);
  if (!read) co_return std::nullopt;
  co_return CachedCopy{std::move(**validated), std::move(*read)};
}

std::shared_ptr<const TileValidators> kept(TileValidators validators) {
  if (validators.etag.size() > kMaxValidatorBytes) validators.etag.clear();
  if (validators.last_modified.size() > kMaxValidatorBytes) validators.last_modified.clear();
  if (validators.empty()) return nullptr;
  return std::make_shared<const TileValidators>(std::move(validators));
}

// A 304 may carry the validators again, or newer ones; what it lacks stays.
TileValidators renewed(const TileValidators& sent, TileValidators answered) {
  if (answered.etag.empty()) answered.etag = sent.etag;
  if (answered.last_modified.empty()) answered.last_modified = sent.last_modified;
  return answered;
}

}  // namespace

boost::asio::awaitable<TileRefresh> refresh_tile(const AppState& state, const LayerState& layer,
                                                 std::string_view layer_name, std::uint8_t z,
                                                 std::uint32_t x, std::uint32_t y,
                                                 ClientWatch& watch) {
  const bool revalidate = state.config->revalidate_upstream;
  std::optional<CachedCopy> copy;
  // An unsettled tile's row and validators may describe a copy that a store
  // replaced without writing its row: only a whole fetch can tell.
  if (revalidate && layer.stores_in_flight->settled(z, x, y)) {
    copy = co_await cached_copy(layer, z, x, y);
  }
  const TileValidators* validators = copy ? &copy->validated.validators : nullptr;
  SourcesResult got = co_await fetch_from_sources(
      *state.client, layer.config, layer_name, z, x, y, state.config->user_agent,
      state.upstream_backoff, layer.metrics, watch, validators, layer.upstream_places.get());
  if (got.kind == SourcesResult::Kind::NotModified) {
    const TileMeta& row = copy->validated.row;
    TileWrite renewal = TileWrite::revalidated(
        z, x, y, layer.clock(), row.fetched_at, row.file_size,
        kept(renewed(copy->validated.validators, std::move(got.validators))));
    Result<void> recorded = co_await layer.db->write(std::move(renewal));
    metrics::count_store(layer.metrics, recorded);
    co_return TileRefresh{SourcesResult::Kind::Fetched, std::move(copy->bytes),
                          recorded.has_value(), true};
  }
  TileRefresh refresh{got.kind, std::move(got.bytes), false};
  if (refresh.kind == SourcesResult::Kind::Fetched) {
    std::shared_ptr<const TileValidators> keep;
    if (revalidate) keep = kept(std::move(got.validators));
    Result<void> stored = co_await layer.store_tile(z, x, y, refresh.bytes, std::move(keep));
    metrics::count_store(layer.metrics, stored);
    refresh.stored = stored.has_value();
  }
  co_return refresh;
}

}  // namespace quillmap
