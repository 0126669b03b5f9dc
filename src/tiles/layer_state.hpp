// One configured layer as the request handlers and background tasks use it: its
// metadata database, where its files live, its configuration, and the reads and
// stores of its tiles.
//
//   const LayerState& layer = *state.layers->at("osm");
//   auto meta = layer.db->lookup(z, x, y);
//   if (*meta && layer.is_fresh(**meta, ttl)) bytes = co_await layer.read_tile(**meta);
//   co_await layer.store_tile(z, x, y, fetched);
//
// Read-only after start-up (AppState::create builds it); what it reaches that
// changes (the database, whose connections are never held across a wait, and
// the tables and limits it points to) is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "metrics/registry.hpp"
#include "runtime/blocking.hpp"
#include "runtime/fifo_limiter.hpp"
#include "storage/cache_layout.hpp"
#include "storage/layer_database.hpp"
#include "storage/open_tile_files.hpp"
#include "storage/tile_rows.hpp"
#include "tiles/background_refresh.hpp"
#include "tiles/eviction_record.hpp"
#include "tiles/refreshes_in_flight.hpp"
#include "tiles/stores_in_flight.hpp"

namespace quillmap {

struct LayerState {
  std::shared_ptr<LayerDatabase> db;
  LayerLayout layout;  // where meta.db and the tile files are
  LayerConfig config;
  BlockingExecutor blocking;  // where file work runs
  Clock clock = unix_now;
  metrics::LayerSeries* metrics = nullptr;  // null while metrics are off
  // The tiles that store_tile is storing now; the sweep leaves their files alone.
  std::shared_ptr<StoresInFlight> stores_in_flight = std::make_shared<StoresInFlight>();
  // The stale tiles being refreshed in the background (refresh_stale_in_background).
  std::shared_ptr<BackgroundRefreshes> refreshes =
      std::make_shared<BackgroundRefreshes>(kDefaultBackgroundRefreshSlots);
  // The tiles whose refresh is in flight, for requests to share (coalesce_misses).
  std::shared_ptr<RefreshesInFlight> refreshes_in_flight = std::make_shared<RefreshesInFlight>();
  // The places of the layer's upstream requests (max_upstream_requests); null: no cap.
  std::shared_ptr<FifoLimiter> upstream_places = nullptr;
  // Descriptors of recently read tile files; whoever replaces or removes a
  // tile's file drops its descriptor before and after. AppState::create sizes it.
  std::shared_ptr<OpenTileFiles> open_files = std::make_shared<OpenTileFiles>(0, layout);
  // What the last eviction pass did, for the status page.
  std::shared_ptr<LastEvictionPass> last_eviction = std::make_shared<LastEvictionPass>();

  // True when now - fetched_at < ttl_secs; only fetched_at matters.
  bool is_fresh(const TileMeta& meta, std::int64_t ttl_secs) const;

  // The file's bytes of the tile whose row was just read; nothing when no file
  // exists (or its existence cannot be checked); an OS error when it exists but
  // cannot be read. They come through a descriptor kept in open_files when the
  // page cache holds them, on the calling thread; otherwise the file is opened
  // and read on the blocking pool, so that a stalled file system never holds
  // an I/O thread, and its descriptor kept for the next read when it was read
  // whole with the row's size. An open that finds the process out of
  // descriptors closes some kept ones and tries once more.
  boost::asio::awaitable<Result<std::optional<Bytes>>> read_tile(const TileMeta& row) const;

  // read_tile's bytes when they are what the row recorded; nothing when the file
  // is missing, cannot be read, or has another size than the row's (a copy
  // damaged by a power cut before its data reached the disk).
  boost::asio::awaitable<std::optional<Bytes>> read_whole_copy(const TileMeta& row) const;

  // Writes the file (atomically replacing an earlier one), then the metadata row
  // with fetched_at = last_accessed_at = now, and returns once the row is
  // committed; the tile is in stores_in_flight meanwhile, and its kept
  // descriptor is dropped before and after the new file takes its place. A failed file write
  // leaves the old file and row; a failed row write leaves the new file and the
  // old row, and the tile not settled in stores_in_flight. The row's write also
  // sets the tile's upstream validators when given (the database must hold their
  // table) and drops those it had in any case.
  boost::asio::awaitable<Result<void>> store_tile(
      std::uint8_t z, std::uint32_t x, std::uint32_t y, Bytes data,
      std::shared_ptr<const TileValidators> validators = nullptr) const;
};

using LayerMap = std::unordered_map<std::string, std::shared_ptr<LayerState>>;

}  // namespace quillmap
