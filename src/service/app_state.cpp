/*
 * Builds the application state from the configuration: create() opens one database per configured
 * layer and gathers the layers in a shared map, and enable_metrics() later attaches a metrics
 * series to the layers of that map. The second step needs the map complete, because it looks up
 * each configured name with at().
 */
#include "service/app_state.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "storage/cache_layout.hpp"
#include "storage/layer_database.hpp"

namespace quillmap {
namespace {

constexpr std::string_view kLogTarget = "quillmap::cache";

}  // namespace

void AppState::enable_metrics(std::size_t worker_threads) {
  std::vector<std::string> names;
  for (const auto& [name, layer_config] : config->layers) names.push_back(name);
  // The order of names fixes each layer's index in the registry, so the loop below must walk the
  // same vector.
  metrics = std::make_shared<metrics::Registry>(
      names, eviction_byte_limit(config->max_cache_size_gb), worker_threads);
  for (std::size_t i = 0; i < names.size(); ++i) {
    LayerState& layer = *layers->at(names[i]);
    // A plain pointer that keeps nothing alive; the registry is owned through the state's metrics
    // member.
    layer.metrics = &metrics->layer(i);
    // Capturing the database's shared pointer lets the source work without referring to the layer.
    layer.metrics->set_totals_source([db = layer.db] { return db->known_totals(); });
  }
}

Result<AppState> AppState::create(std::shared_ptr<const Config> config,
                                  std::shared_ptr<HttpClient> client, BlockingExecutor blocking,
                                  std::size_t worker_threads) {
  auto layers = std::make_shared<LayerMap>();
  for (const auto& [name, layer_config] : config->layers) {
    LayerLayout layout = LayerLayout::of(config->cache_dir, name);
    std::error_code ec;
    std::filesystem::create_directories(layout.dir(), ec);
    // A directory that already exists sets no error, so a restart over an existing cache passes
    // here.
    if (ec) return os_error(ec);
    auto db = LayerDatabase::open(layout.database_path(), worker_threads + 1, blocking);
    if (!db) return std::unexpected(db.error());
    auto layer = std::make_shared<LayerState>(
        LayerState{std::move(*db), std::move(layout), layer_config, blocking, unix_now});
    layers->emplace(name, std::move(layer));
    log::info(kLogTarget, fmt::format("Layer '{}': upstream={}", name, layer_config.upstream_url));
  }
  // config is moved only now, after the loop that iterates over its layers.
  return AppState{std::move(layers), std::move(config), std::move(client)};
}

}  // namespace quillmap
