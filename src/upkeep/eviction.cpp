#include "upkeep/eviction.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "storage/tile_rows.hpp"
#include "upkeep/rowless_file_removal.hpp"

namespace quillmap {
namespace {

constexpr std::string_view kLogTarget = "quillmap::eviction";
// A pass reports under the tile store's target, as it always has.
constexpr std::string_view kPassLogTarget = "quillmap::cache";
constexpr std::int64_t kEvictionBatch = 500;
// Longer sleeps than this are the same as for ever, and keep the timer from overflowing.
constexpr std::uint64_t kMaxIntervalSecs = 100ull * 365 * 86400;

boost::asio::awaitable<void> eviction_loop(AppState state, std::uint64_t interval_secs) {
  const std::uint64_t limit = eviction_byte_limit(state.config->max_cache_size_gb);
  const auto interval = std::chrono::seconds(std::min(interval_secs, kMaxIntervalSecs));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    for (const auto& [name, layer] : *state.layers) {
      Result<void> pass = co_await evict_lru_to_limit(*layer, limit);
      if (!pass) {
        layer->last_eviction->record(EvictionPass{layer->clock(), 0, 0, pass.error().message});
        log::error(kLogTarget, "Eviction error: " + pass.error().message,
                   {{"layer", std::string_view(name)}});
      }
    }
  }
}

}  // namespace

boost::asio::awaitable<Result<void>> evict_lru_to_limit(const LayerState& layer,
                                                        std::uint64_t limit_bytes) {
  Result<LayerTotals> totals = co_await layer.db->recorded_totals();
  if (!totals) co_return std::unexpected(totals.error());
  std::uint64_t total_bytes = non_negative(totals->bytes);
  if (total_bytes <= limit_bytes) {
    layer.last_eviction->record(EvictionPass{layer.clock(), 0, 0, ""});
    co_return ok();
  }
  std::uint64_t to_free = total_bytes - limit_bytes;

  // The access times of the latest hits first, so that no tile just served
  // looks least recently used.
  (void)co_await layer.db->flush_access_times();

  auto list = [db = layer.db] {
    return db->scan([](sqlite::Connection& c) { return list_lru_candidates(c, kEvictionBatch); });
  };
  Result<std::vector<TileMeta>> candidates = co_await run_blocking(layer.blocking, std::move(list));
  if (!candidates) co_return std::unexpected(candidates.error());

  std::uint64_t freed = 0;
  std::uint64_t evicted = 0;
  for (const TileMeta& tile : *candidates) {
    if (freed >= to_free) break;
    // The row goes first, then the file, unless a store of the tile has begun
    // since: a file already gone, or not removable, still loses its row, and no
    // store's new file ever loses its row.
    TileWrite row = TileWrite::remove(tile.z, tile.x, tile.y);
    Result<void> deleted = co_await layer.db->write(row);
    if (!deleted) co_return deleted;
    auto remove = [&layer, tile] {
      (void)remove_rowless_tile_file(layer, {tile.z, tile.x, tile.y});
      return true;
    };
    co_await run_blocking(layer.blocking, std::move(remove));
    freed += non_negative(tile.file_size);
    ++evicted;
    metrics::count_eviction(layer.metrics, tile.file_size);
  }
  layer.last_eviction->record(EvictionPass{layer.clock(), evicted, freed, ""});
  if (evicted > 0) {
    log::info(kPassLogTarget, "Evicted LRU tiles",
              {{"evicted", evicted}, {"freed_mb", freed / 1048576}});
  }
  co_return ok();
}

void spawn_eviction_task(const boost::asio::any_io_executor& executor, AppState state,
                         std::uint64_t interval_secs) {
  boost::asio::co_spawn(executor, eviction_loop(std::move(state), interval_secs),
                        boost::asio::detached);
}

}  // namespace quillmap
