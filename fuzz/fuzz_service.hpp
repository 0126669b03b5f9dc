// The service's real router over a throw-away cache directory, shared by the fuzz
// targets that dispatch requests. Its one layer, "base", points at a URL the HTTP
// client refuses before sending anything, so a tile miss ends in 503 at once and
// no input reaches the network. Logging is off: every input would log.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.hpp"
#include "config/config.hpp"
#include "tiles/app_state.hpp"
#include "tiles/routes.hpp"

namespace quillmap::fuzz {

class FuzzService {
 public:
  static FuzzService& instance() {
    static FuzzService service;
    return service;
  }

  const Router& router() const { return *router_; }

  // Runs one request's coroutine to completion on the service's io_context.
  template <class T>
  T run(boost::asio::awaitable<T> coro) {
    ioc_.restart();
    auto future = boost::asio::co_spawn(ioc_, std::move(coro), boost::asio::use_future);
    ioc_.run();
    return future.get();
  }

 private:
  FuzzService() {
    log::init(*log::Filter::parse("off"), false);
    log::set_sink([](std::string_view) {});
    char pattern[] = "/tmp/quillmap-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) abort_with("mkdtemp failed");
    cache_dir_ = pattern;
    auto config = parse_config("bind_addr = \"127.0.0.1:0\"\ncache_dir = \"" + cache_dir_.string() +
                               "\"\nmax_cache_size_gb = 1\ntile_ttl_days = 1\n"
                               "user_agent = \"quillmap-fuzz\"\neviction_interval_secs = 60\n"
                               "[layers.base]\nupstream_url = \"not a url/{z}/{x}/{y}.png\"\n"
                               "[seed]\nmin_zoom = 0\nmax_zoom = 1\nmin_lat = 0\nmax_lat = 1\n"
                               "min_lon = 0\nmax_lon = 1\nparallelism = 1\ndelay_ms = 0\n");
    if (!config) abort_with(config.error().message);
    auto client = HttpClient::create();
    if (!client) abort_with(client.error().message);
    auto state = AppState::create(std::make_shared<const Config>(std::move(*config)), *client,
                                  blocking_.get_executor());
    if (!state) abort_with(state.error().message);
    state->upstream_backoff = std::chrono::milliseconds(0);
    router_ = quillmap::router(*state);
  }

  ~FuzzService() {
    std::error_code ignored;
    std::filesystem::remove_all(cache_dir_, ignored);
  }

  [[noreturn]] static void abort_with(const std::string& message) {
    std::fprintf(stderr, "fuzz set-up failed: %s\n", message.c_str());
    std::abort();
  }

  boost::asio::io_context ioc_;
  boost::asio::thread_pool blocking_{1};
  std::filesystem::path cache_dir_;
  std::shared_ptr<const Router> router_;
};

}  // namespace quillmap::fuzz
