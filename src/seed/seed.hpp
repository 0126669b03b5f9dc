// Seeding: warming a running service's cache by asking it for every tile of the
// configuration's [seed] box, so that the service stays the only writer of its
// cache and applies its own freshness and fallback rules.
//
// quillmap-seed checks the table with check_seed_config(), counts or walks the
// tiles with TileWalk (Web Mercator tiling as in the service's URLs, generated
// one at a time) and runs a Seeder against the service:
//
//   Seeder seeder(settings, {head, print});
//   SeedReport report = co_await seeder.run();   // progress and summary via print
//   return seed_exit_status(report);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "http/http_client.hpp"
#include "tiles/web_mercator.hpp"

namespace quillmap {

inline constexpr std::uint8_t kMaxSeedZoom = kMaxZoom;
// More parallel requests than the HTTP client pools connections for would only
// churn connections.
inline constexpr std::size_t kMaxSeedParallelism = 1024;

// The seeding rules the service itself does not need: coordinates within the
// globe, west not east of east, south not north of north, zooms ordered and at
// most 19, parallelism 1 to 1024. The error names the offending key, e.g.
// "seed.min_lon (15.5) is east of seed.max_lon (5.5)".
Result<void> check_seed_config(const SeedConfig& seed);

// The tiles at zoom z (at most 19) that share area with the seed box (see
// web_mercator.hpp). The box must be ordered (check_seed_config).
TileRange tile_range(const SeedConfig& seed, std::uint8_t z);

struct SeedTile {
  std::size_t layer = 0;  // index into the caller's list of layers
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// The tiles of every zoom of a checked [seed] table for a number of layers, one at
// a time: zoom by zoom from min_zoom, within a zoom layer by layer, within a
// layer column by column. Holds one range per zoom, never a list of tiles.
class TileWalk {
 public:
  TileWalk(const SeedConfig& seed, std::size_t layer_count);
  // The same walk over ranges given, one per zoom in the order given (each
  // naming at least one tile).
  explicit TileWalk(std::vector<TileRange> ranges, std::size_t layer_count = 1);

  // The next tile, or nothing once every tile has been given out.
  std::optional<SeedTile> next();

  const std::vector<TileRange>& ranges() const { return ranges_; }  // one per zoom
  std::uint64_t tiles_per_layer() const { return per_layer_; }
  std::uint64_t total() const { return per_layer_ * layer_count_; }

 private:
  std::vector<TileRange> ranges_;
  std::size_t layer_count_ = 0;
  std::uint64_t per_layer_ = 0;
  std::size_t zoom_index_ = 0;
  std::size_t layer_ = 0;
  std::uint32_t x_ = 0;
  std::uint32_t y_ = 0;
};

// The --dry-run table: tiles per zoom, one column per layer, then the totals.
std::string format_tile_counts(const TileWalk& walk, const std::vector<std::string>& layers);

struct SeedCounts {
  std::uint64_t ok = 0;           // 200
  std::uint64_t not_found = 0;    // 404: the upstream has no such tile
  std::uint64_t unavailable = 0;  // 503: no upstream answered and nothing was cached
  std::uint64_t other = 0;        // any other status
  std::uint64_t failed = 0;       // no answer from the service at all

  std::uint64_t done() const { return ok + not_found + unavailable + other + failed; }
};

struct SeedReport {
  SeedCounts counts;
  std::uint64_t total = 0;
  std::chrono::steady_clock::duration elapsed{};
  bool interrupted = false;   // request_stop() came before every tile was done
  std::string first_failure;  // description of the first request without an answer
  std::string gave_up;        // why the run ended early on its own; empty otherwise
};

// 0 when every tile was answered 200 or 404, else 1.
int seed_exit_status(const SeedReport& report);

enum class ProgressStyle {
  Live,   // one line rewritten in place, for a terminal
  Plain,  // a line every few seconds, for a log file or a pipe
};

struct SeedSettings {
  std::string base_url;  // e.g. "http://127.0.0.1:8080", without a trailing '/'
  std::vector<std::string> layers;
  SeedConfig seed;  // passed check_seed_config
  ProgressStyle style = ProgressStyle::Plain;
};

// What the run asks of the outside world.
struct SeedSeams {
  // One HEAD request to the URL; typically HttpClient::head.
  std::function<boost::asio::awaitable<ClientResult>(std::string url)> head;
  // Receives the progress lines and the summary, as text to write out unchanged.
  std::function<void(std::string_view)> print;
  // The wait of a request slot between an answer and its next request; when
  // empty, a timer that request_stop() cuts short.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause = {};
};

// One seeding run: at most seed.parallelism requests in flight, each request slot
// pausing seed.delay_ms after an answer before its next request. Gives up after
// 20 requests in a row without an answer (the service is down or the URL wrong).
// Not thread-safe: run it and call request_stop() on one single-threaded executor.
class Seeder {
 public:
  Seeder(SeedSettings settings, SeedSeams seams);
  ~Seeder();
  Seeder(const Seeder&) = delete;
  Seeder& operator=(const Seeder&) = delete;

  // Seeds every tile, printing progress and at the end the summary. Call once.
  boost::asio::awaitable<SeedReport> run();

  // Lets the requests in flight finish and sends no more; run() then reports.
  void request_stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The closing lines of a run: tiles done, elapsed time, rate and the counts.
std::string format_summary(const SeedReport& report);

// "12.3 s" under a minute, else hours, minutes and seconds: "27:03:09".
std::string format_duration(double secs);
double tiles_per_second(std::uint64_t done, std::chrono::steady_clock::duration elapsed);
// The head of a progress line: "1200/20000 6.0% 400 tiles/s ETA 42.0 s".
std::string format_rate(std::uint64_t done, std::uint64_t total,
                        std::chrono::steady_clock::duration elapsed);

}  // namespace quillmap
