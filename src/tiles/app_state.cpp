#include "tiles/app_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "base/file_io.hpp"
#include "base/log.hpp"
#include "storage/cache_layout.hpp"
#include "storage/layer_database.hpp"

namespace quillmap {
namespace {

constexpr std::string_view kLogTarget = "quillmap::cache";
// Rows kept in memory, shared out over the layers: about 40 bytes each, with
// room for their table; never fewer than kMinCachedRows for a layer.
constexpr std::size_t kCachedRowsInAll = 32768;
constexpr std::size_t kMinCachedRows = 1024;
// Bytes of kept tiles held in memory, shared out over the layers; only where
// the file system cannot read from the page cache without risking a wait.
constexpr std::size_t kHeldTileBytes = 32 * 1024 * 1024;

}  // namespace

void AppState::enable_metrics(std::size_t worker_threads) {
  std::vector<std::string> names;
  for (const auto& [name, layer_config] : config->layers) names.push_back(name);
  metrics = std::make_shared<metrics::Registry>(
      names, eviction_byte_limit(config->max_cache_size_gb), worker_threads);
  for (std::size_t i = 0; i < names.size(); ++i) {
    LayerState& layer = *layers->at(names[i]);
    layer.metrics = &metrics->layer(i);
    layer.metrics->set_totals_source([db = layer.db] { return db->known_totals(); });
    layer.db->on_access_write_failures([series = layer.metrics](std::uint64_t failed) {
      series->count_access_update_failures(failed);
    });
  }
}

Result<AppState> AppState::create(std::shared_ptr<const Config> config,
                                  std::shared_ptr<HttpClient> client, BlockingExecutor blocking,
                                  std::size_t worker_threads) {
  auto layers = std::make_shared<LayerMap>();
  const std::size_t layer_count = std::max<std::size_t>(config->layers.size(), 1);
  const std::size_t cached_rows_per_layer =
      std::max(kMinCachedRows, kCachedRowsInAll / layer_count);
  // Two names for one directory ("osm" and "./osm", or through a link) would
  // give one meta.db two writers, each counting half of the commits.
  std::map<std::pair<dev_t, ino_t>, std::string> layer_of_dir;
  for (const auto& [name, layer_config] : config->layers) {
    LayerLayout layout = LayerLayout::of(config->cache_dir, name);
    std::error_code ec;
    std::filesystem::create_directories(layout.dir(), ec);
    if (ec) return os_error(ec);
    struct stat st {};
    if (::stat(layout.dir().c_str(), &st) != 0) return last_os_error();
    auto [other, added] = layer_of_dir.emplace(std::pair(st.st_dev, st.st_ino), name);
    if (!added) {
      return fail(fmt::format("layers '{}' and '{}' share the directory {}", other->second, name,
                              layout.dir().string()));
    }
    auto db = LayerDatabase::open(layout.database_path(), worker_threads + 1, blocking,
                                  cached_rows_per_layer, config->revalidate_upstream);
    if (!db) return std::unexpected(db.error());
    auto layer = std::make_shared<LayerState>(
        LayerState{std::move(*db), std::move(layout), layer_config, blocking, unix_now});
    layer->refreshes = std::make_shared<BackgroundRefreshes>(config->background_refresh_slots);
    if (layer_config.max_upstream_requests) {
      layer->upstream_places = std::make_shared<FifoLimiter>(*layer_config.max_upstream_requests);
    }
    layers->emplace(name, std::move(layer));
    log::info(kLogTarget, fmt::format("Layer '{}': upstream={}", name, layer_config.upstream_url));
  }
  // Kept tile descriptors share what the databases left, each layer a whole share.
  const std::size_t open_files_per_layer =
      OpenTileFiles::descriptor_budget(open_descriptor_count()) / layer_count;
  for (auto& [name, layer] : *layers) {
    auto offload = [pool = blocking](std::move_only_function<void()> job) {
      boost::asio::post(pool, std::move(job));
    };
    layer->open_files = std::make_shared<OpenTileFiles>(
        open_files_per_layer, layer->layout, steady_now, offload, kHeldTileBytes / layer_count);
  }
  return AppState{std::move(layers), std::move(config), std::move(client)};
}

}  // namespace quillmap
