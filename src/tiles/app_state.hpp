// The application state: what every request handler and the background tasks
// share, the layer map, the configuration, the HTTP client and, when they are
// on, the metrics.
//
//   auto state = AppState::create(config, client, pool.get_executor(), threads.size());
//   if (config->metrics_bind_addr) state->enable_metrics(threads.size());
//   auto routes = router(*state);
//
// Read-only once serving starts; copies share everything they point to.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.hpp"
#include "config/config.hpp"
#include "http/http_client.hpp"
#include "metrics/registry.hpp"
#include "runtime/blocking.hpp"
#include "tiles/layer_state.hpp"

namespace quillmap {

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
