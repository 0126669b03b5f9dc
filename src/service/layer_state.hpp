// The tile store and the application state.
//
// LayerState is one configured layer: its metadata database (layer_db), its
// tile directory ({tile_dir}/{z}/{x}/{y}.png) and its configuration, with the
// operations on its tiles. AppState is the value every request handler and the
// eviction task share: the layer map, the configuration and the HTTP client.
// Both are read-only after start-up; the only mutable things they reach are the
// databases, whose connections are never held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "http/http_client.hpp"
#include "metrics/registry.hpp"
#include "runtime/blocking.hpp"
#include "service/config.hpp"
#include "storage/layer_database.hpp"
#include "storage/tile_rows.hpp"

namespace quillmap {

struct LayerState {
  std::shared_ptr<LayerDatabase> db;
  std::filesystem::path tile_dir;
  LayerConfig config;
  BlockingExecutor blocking;  // where file work runs
  Clock clock = unix_now;
  metrics::LayerSeries* metrics = nullptr;  // null while metrics are off

  // {tile_dir}/{z}/{x}/{y}.png; checks no range.
  std::filesystem::path tile_path(std::uint8_t z, std::uint32_t x, std::uint32_t y) const;
  // The same path as text, built without parsing it into components.
  std::string tile_file(std::uint8_t z, std::uint32_t x, std::uint32_t y) const;

  // True when now - fetched_at < ttl_secs; only fetched_at matters.
  bool is_fresh(const TileMeta& meta, std::int64_t ttl_secs) const;

  // The tile file's bytes; nothing when no file exists (or its existence cannot
  // be checked); an OS error when it exists but cannot be read. What the page
  // cache holds is read on the calling thread, only the rest on the blocking pool.
  boost::asio::awaitable<Result<std::optional<Bytes>>> read_tile(std::uint8_t z, std::uint32_t x,
                                                                 std::uint32_t y) const;

  // Writes the file (atomically replacing an earlier one), then the metadata row
  // with fetched_at = last_accessed_at = now, and returns once the row is
  // committed. A failed file write leaves the old file and row; a failed row
  // write leaves the new file and the old row.
  boost::asio::awaitable<Result<void>> store_tile(std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                                  Bytes data) const;

  // One eviction pass: while the recorded total exceeds limit_bytes, deletes the
  // least recently accessed tiles (file, then row), at most 500. Logs
  // "Evicted LRU tiles" when any went. The total comes from db->recorded_totals(),
  // the listing runs on the pool: no worker thread waits for a scan. Errors: the
  // database's message.
  boost::asio::awaitable<Result<void>> evict_lru_to_limit(std::uint64_t limit_bytes) const;
};

using LayerMap = std::unordered_map<std::string, std::shared_ptr<LayerState>>;

// The name of a store's temporary file beside the tile file `file_name`
// ("{y}.png"): ".{y}.png.{pid}.{run}.{n}.tmp", where run is random for each
// process and n counts up, so that no two runs pick the same name, even with
// the same process id (as in a container). Thread-safe.
std::string temporary_file_name(std::string_view file_name);
// True for the names temporary_file_name gives, in this run or an earlier one
// (also those of versions that wrote ".{y}.png.{pid}.{n}.tmp").
bool is_temporary_file_name(std::string_view name);

struct AppState {
  std::shared_ptr<const LayerMap> layers;
  std::shared_ptr<const Config> config;
  std::shared_ptr<HttpClient> client;
  // First pause of the upstream fetcher's back-off; tests shorten it.
  std::chrono::milliseconds upstream_backoff = std::chrono::seconds(2);
  std::shared_ptr<metrics::Registry> metrics = nullptr;  // null while metrics are off

  // Builds the registry for the configured layers, points every layer at its
  // series, whose totals are the layer's recorded totals once known (no scan). Call
  // once, before serving and before the state is copied (a copy made earlier
  // shares the layers but not the registry, so its requests would go uncounted).
  void enable_metrics(std::size_t worker_threads);

  // Prepares every layer's directory and database and logs one line per layer;
  // each database gets a read connection per worker thread and one for every
  // other thread. Errors: the OS error of a directory, or the database's error;
  // the first failing layer ends the construction.
  static Result<AppState> create(std::shared_ptr<const Config> config,
                                 std::shared_ptr<HttpClient> client, BlockingExecutor blocking,
                                 std::size_t worker_threads = 1);
};

}  // namespace quillmap
