// The service configuration: one TOML file, read once at start-up by load_config()
// and shared read-only afterwards. Every key is required except a layer's
// fallback_upstream_url and max_upstream_requests, metrics_bind_addr,
// cors_allow_origin and the other keys whose fields have defaults below;
// unknown keys are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/cors.hpp"

namespace quillmap {

struct LayerConfig {
  std::string upstream_url;                          // URL template with {z} {x} {y}
  std::optional<std::string> fallback_upstream_url;  // used as written, even when empty
  // Upstream requests of the layer in flight at once, primary and fallback
  // together (at least 1); absent: no limit.
  std::optional<std::uint32_t> max_upstream_requests;
};

// Carried for seeding tools; nothing in the service reads it.
struct SeedConfig {
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
  double min_lat = 0;
  double max_lat = 0;
  double min_lon = 0;
  double max_lon = 0;
  std::size_t parallelism = 0;
  std::uint64_t delay_ms = 0;
};

// background_refresh_slots when the configuration does not set it.
inline constexpr std::uint32_t kDefaultBackgroundRefreshSlots = 16;

inline constexpr std::uint32_t kDefaultShutdownGraceSecs = 10;

struct Config {
  std::string bind_addr;
  std::string cache_dir;
  double max_cache_size_gb = 0;  // per layer, in units of 2^30 bytes
  std::uint32_t tile_ttl_days = 0;
  std::string user_agent;
  std::uint64_t eviction_interval_secs = 0;
  // Where GET /metrics answers; no metrics listener when absent. Same forms as bind_addr.
  std::optional<std::string> metrics_bind_addr;
  // Where the operator's routes (status page, expire, purge) answer; nothing
  // listens for them when absent. Same forms as bind_addr.
  std::optional<std::string> admin_bind_addr;
  // When set, every admin request must carry it ("Authorization: Bearer ..."),
  // or a browser's Basic credentials with it as the password. Printable ASCII
  // without spaces.
  std::optional<std::string> admin_token;
  std::map<std::string, LayerConfig> layers;  // keyed by layer name, used verbatim
  SeedConfig seed;
  // Pages on other origins that may read the answers; absent, answers carry no CORS headers.
  std::optional<CorsPolicy> cors_allow_origin;
  // A stale tile with a readable copy is answered at once from it and refreshed
  // in the background; false (absent): the client waits for the upstream.
  bool refresh_stale_in_background = false;
  // A stale tile's refresh asks the primary upstream whether its copy changed
  // (If-None-Match / If-Modified-Since with the validators it sent), and a 304
  // keeps the copy; false (absent): every refresh downloads the tile.
  bool revalidate_upstream = false;
  // Tile answers carry ETag and Last-Modified and answer a request that holds
  // their bytes with 304; false (absent): neither, and conditions are ignored.
  bool conditional_requests = false;
  // Background refreshes each layer runs at most at once.
  std::uint32_t background_refresh_slots = kDefaultBackgroundRefreshSlots;
  // Requests for a tile whose fetch is already in flight on this node wait for
  // that fetch instead of starting their own; false (absent): each fetches.
  bool coalesce_misses = false;
  // How long a stop (SIGTERM, SIGINT) waits for the requests in flight before
  // it cuts them off.
  std::uint32_t shutdown_grace_secs = kDefaultShutdownGraceSecs;
};

// max_cache_size_gb × 2^30 bytes, truncated: a layer's size limit. Negative or
// NaN gives 0, too large gives the largest 64-bit value.
std::uint64_t eviction_byte_limit(double max_cache_size_gb);

// Reads and decodes the file. Errors: "Failed to read config {path}: {reason}",
// "Failed to parse config: {reason}" (reason may span several lines), or
// "Config must define at least one [[layers]] entry".
Result<Config> load_config(const std::filesystem::path& path);

// Decodes a document already in memory; the part of load_config after reading.
Result<Config> parse_config(std::string_view text);

}  // namespace quillmap
