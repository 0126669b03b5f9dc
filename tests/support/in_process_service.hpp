// The whole service inside the test process, for tests that need its state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/config.hpp"
#include "http/http_client.hpp"
#include "http/http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/service_process.hpp"
#include "tiles/app_state.hpp"

namespace quillmap::test {

// The whole service in one process: application state, router and server on
// 127.0.0.1 and a free port, run by two io_context threads. With admin_bind_addr
// set (to anything), the admin routes listen on another free port; with
// metrics_bind_addr set, the metrics are counted (state().metrics), with no listener.
class InProcessService {
 public:
  explicit InProcessService(
      Config config, HttpClientOptions client_options = {},
      std::chrono::milliseconds upstream_backoff = std::chrono::milliseconds(20));
  ~InProcessService();

  std::uint16_t port() const { return port_; }
  std::uint16_t admin_port() const { return admin_port_; }
  // POST to the admin listener, with the header it asks for.
  HttpResult admin_post(std::string_view target, std::string_view body = {}) const {
    return http_request_with_body(admin_port_, "POST", target, body, {{"X-Quillmap-Admin", "1"}});
  }
  const AppState& state() const { return *state_; }
  LayerState& layer(const std::string& name) const { return *state_->layers->at(name); }
  HttpResult get(std::string_view target) const { return http_request(port_, "GET", target); }
  // The pool that runs the service's file work.
  boost::asio::thread_pool& file_pool() { return blocking_; }
  // Starts the background eviction task on the service's io_context.
  void start_eviction(std::uint64_t interval_secs);

 private:
  boost::asio::io_context ioc_;
  boost::asio::thread_pool blocking_{2};
  std::optional<AppState> state_;
  std::optional<HttpServer> server_;
  std::optional<HttpServer> admin_server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::uint16_t admin_port_ = 0;
};

// The tile's row as committed in the layer's meta.db, past the row cache;
// nothing without one. A database error fails the test and gives nothing.
std::optional<TileMeta> committed_row(const LayerState& layer, std::uint8_t z, std::uint32_t x,
                                      std::uint32_t y);
// The tile's upstream validators as stored (revalidate_upstream); nothing
// without them. A database error fails the test and gives nothing.
std::optional<TileValidators> stored_validators(const LayerState& layer, std::uint8_t z,
                                                std::uint32_t x, std::uint32_t y);

// A Config for tests, parsed from make_config's text.
Config test_config(const std::filesystem::path& cache_dir, const std::vector<TestLayer>& layers,
                   std::uint32_t tile_ttl_days = 7);

}  // namespace quillmap::test
