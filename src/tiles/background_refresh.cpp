/*
 * Claims a tile's place under a lock, then runs the refresh as a detached coroutine that owns the
 * claim. Destroying the Slot takes the tile out of the running set, so the place comes back
 * however the coroutine ends.
 */
#include "tiles/background_refresh.hpp"

#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tiles/app_state.hpp"
#include "tiles/refreshes_in_flight.hpp"
#include "tiles/tile_refresh.hpp"

namespace quillmap {
namespace {

void count(const LayerState& layer, metrics::Refresh result) {
  if (layer.metrics != nullptr) layer.metrics->count_refresh(result);
}

// Takes its parameters by value because it outlives the call that spawned it; layer also keeps
// alive the BackgroundRefreshes that slot points back to.
boost::asio::awaitable<void> refresh(AppState state, std::shared_ptr<const LayerState> layer,
                                     std::string layer_name, std::uint8_t z, std::uint32_t x,
                                     std::uint32_t y,
                                     std::unique_ptr<BackgroundRefreshes::Slot> slot) {
  TileRefresh got =
      co_await coalesced_refresh(state, layer, layer_name, z, x, y, ClientWatch::none());
  count(*layer, got.stored ? metrics::Refresh::Succeeded : metrics::Refresh::Failed);
  slot.reset();
}

}  // namespace

// The moved-from Slot loses its owner, so end runs once per claim; a second call could free a
// place that a newer refresh of the tile holds.
BackgroundRefreshes::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), tile_(other.tile_) {}

BackgroundRefreshes::Slot::~Slot() {
  if (owner_ != nullptr) owner_->end(tile_);
}

std::unique_ptr<BackgroundRefreshes::Slot> BackgroundRefreshes::begin(const Tile& tile,
                                                                      Begin& begun) {
  MutexLock lock(mutex_);
  // Tested before the limit: with 2 slots held by tiles A and B, a request for A gets
  // AlreadyRunning and one for C gets NoSlot. The insert below shares this lock, so two callers
  // cannot both claim a tile.
  if (running_.contains(tile)) {
    begun = Begin::AlreadyRunning;
    return nullptr;
  }
  if (running_.size() >= slots_) {
    begun = Begin::NoSlot;
    return nullptr;
  }
  running_.insert(tile);
  begun = Begin::Started;
  return std::unique_ptr<Slot>(new Slot(this, tile));
}

bool BackgroundRefreshes::running(const Tile& tile) const {
  // The answer can be outdated once the lock is released; only begin claims a tile.
  MutexLock lock(mutex_);
  return running_.contains(tile);
}

void BackgroundRefreshes::end(const Tile& tile) {
  MutexLock lock(mutex_);
  running_.erase(tile);
}

void refresh_in_background(const AppState& state, std::shared_ptr<const LayerState> layer,
                           std::string_view layer_name, std::uint8_t z, std::uint32_t x,
                           std::uint32_t y, boost::asio::any_io_executor executor) {
  BackgroundRefreshes::Begin begun;
  auto slot = layer->refreshes->begin({z, x, y}, begun);
  // AlreadyRunning is left uncounted.
  if (begun == BackgroundRefreshes::Begin::NoSlot) count(*layer, metrics::Refresh::NoSlot);
  if (!slot) return;
  count(*layer, metrics::Refresh::Started);
  boost::asio::co_spawn(
      executor, refresh(state, std::move(layer), std::string(layer_name), z, x, y, std::move(slot)),
      boost::asio::detached);
}

}  // namespace quillmap
