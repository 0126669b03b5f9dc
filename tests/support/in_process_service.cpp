/*
 * Builds the service's state, binds its servers to free loopback ports and runs them on two
 * threads inside the test. Construction goes from state to servers to background tasks to threads,
 * and destruction first stops and joins whatever may still use the state before releasing it. The
 * free functions read a layer's database directly, so that a test can compare what is stored with
 * what is served.
 */
#include "support/in_process_service.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "admin/admin_routes.hpp"
#include "storage/tile_rows.hpp"
#include "storage/tile_validators.hpp"
#include "tiles/routes.hpp"
#include "upkeep/database_upkeep.hpp"
#include "upkeep/eviction.hpp"
#include "upkeep/tile_selection.hpp"

namespace quillmap::test {

Config test_config(const std::filesystem::path& cache_dir, const std::vector<TestLayer>& layers,
                   std::uint32_t tile_ttl_days) {
  auto config = parse_config(make_config("127.0.0.1:0", cache_dir, layers, 1, tile_ttl_days));
  if (!config) throw std::runtime_error(config.error().message);
  return *config;
}

InProcessService::InProcessService(Config config, HttpClientOptions client_options,
                                   std::chrono::milliseconds upstream_backoff) {
  auto client = HttpClient::create(client_options);
  auto state = AppState::create(std::make_shared<const Config>(std::move(config)), *client,
                                blocking_.get_executor());
  if (!state) throw std::runtime_error(state.error().message);
  // The backoff and the metrics are set before any router is built, and no handler runs until the
  // threads start at the end.
  state->upstream_backoff = upstream_backoff;
  state_ = *state;
  if (state_->config->metrics_bind_addr) state_->enable_metrics(1);
  auto server = HttpServer::bind(ioc_, "127.0.0.1:0");
  if (!server) throw std::runtime_error(server.error().message);
  port_ = server->port();
  server->serve(router(*state_));
  server_ = std::move(*server);
  if (state_->config->admin_bind_addr) {
    HttpServerOptions admin_options;
    admin_options.body_limit = kAdminBodyLimit;
    auto admin = HttpServer::bind(ioc_, "127.0.0.1:0", admin_options);
    if (!admin) throw std::runtime_error(admin.error().message);
    admin_port_ = admin->port();
    admin->serve(admin_router(*state_, AdminOptions{}));
    admin_server_ = std::move(*admin);
  }
  spawn_database_upkeep_task(ioc_.get_executor(), state_->layers);
  // Started last: the throws above happen while there is no thread to join, and destroying a
  // joinable std::thread would end the process.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

void InProcessService::start_eviction(std::uint64_t interval_secs) {
  spawn_eviction_task(ioc_.get_executor(), *state_, interval_secs);
}

InProcessService::~InProcessService() {
  // The threads go first, so no handler runs any more. Joining the pool then waits for its queued
  // file work, so a task that blocks in file_pool() must be released before this point.
  ioc_.stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
  state_->client->shutdown();
  server_.reset();
  admin_server_.reset();
  state_.reset();
}

std::optional<TileMeta> committed_row(const LayerState& layer, std::uint8_t z, std::uint32_t x,
                                      std::uint32_t y) {
  auto row = layer.db->scan([&](sqlite::Connection& c) { return get_tile_meta(c, z, x, y); });
  if (!row) {
    // The unary plus prints z as a number; a std::uint8_t would be streamed as a character.
    // ADD_FAILURE lets the test go on, hence the empty return.
    ADD_FAILURE() << "reading the row of " << +z << "/" << x << "/" << y << ": "
                  << row.error().message;
    return std::nullopt;
  }
  return *row;
}

std::optional<TileValidators> stored_validators(const LayerState& layer, std::uint8_t z,
                                                std::uint32_t x, std::uint32_t y) {
  auto validated =
      layer.db->scan([&](sqlite::Connection& c) { return get_validated_row(c, z, x, y); });
  if (!validated) {
    ADD_FAILURE() << "reading the validators of " << +z << "/" << x << "/" << y << ": "
                  << validated.error().message;
    return std::nullopt;
  }
  // The outer result held a database error; this inner one is empty when no validated row was
  // found.
  if (!*validated) return std::nullopt;
  return (*validated)->validators;
}

}  // namespace quillmap::test
