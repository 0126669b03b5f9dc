/*
 * Checks a seeding configuration, turns its box and zoom span into tile ranges, and walks those
 * ranges to request each tile from the service. The walk is lazy: the transfer run calls back for
 * work, each call advances the shared cursor by one tile, and the answer ends up in the counts.
 * Those counts feed the progress line while the run lasts, then the summary and the exit status.
 * Walk, counts and transfer run share one state object, which the running coroutines co-own. The
 * configuration has to pass its check before a walk or a run is built from it.
 */
#include "seed/seed.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "seed/transfer_run.hpp"

namespace quillmap {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

Result<void> check_range(std::string_view key, double value, double limit, const char* what) {
  if (value >= -limit && value <= limit) return ok();  // false for NaN
  return fail(fmt::format("seed.{} must be a {} from {} to {}, not {}", key, what, -limit, limit,
                          format_plain_double(value)));
}

double seconds(steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

std::string format_progress(const SeedCounts& counts, std::uint64_t total,
                            steady_clock::duration elapsed) {
  // Unanswered requests are folded into "other" here, so the four figures add up to the done
  // count; the summary lists them apart.
  return fmt::format("{} | 200 {}  404 {}  503 {}  other {}",
                     format_rate(counts.done(), total, elapsed), counts.ok, counts.not_found,
                     counts.unavailable, counts.other + counts.failed);
}

// One range per zoom of the table, from min_zoom.
std::vector<TileRange> seed_ranges(const SeedConfig& seed) {
  std::vector<TileRange> ranges;
  for (unsigned z = seed.min_zoom; z <= seed.max_zoom; ++z) {
    ranges.push_back(tile_range(seed, static_cast<std::uint8_t>(z)));
  }
  return ranges;
}

}  // namespace

std::string format_duration(double secs) {
  if (secs < 60) return fmt::format("{:.1f} s", secs);
  // The cap keeps the cast in range when a tiny rate yields an enormous estimate. Fractions are
  // dropped: 3725.9 becomes 3725 and prints as 1:02:05.
  auto whole = static_cast<std::uint64_t>(std::min(secs, 1e15));
  return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
}

double tiles_per_second(std::uint64_t done, steady_clock::duration elapsed) {
  double secs = seconds(elapsed);
  return secs > 0 ? static_cast<double>(done) / secs : 0.0;
}

std::string format_rate(std::uint64_t done, std::uint64_t total, steady_clock::duration elapsed) {
  double rate = tiles_per_second(done, elapsed);
  std::string eta = "-";
  // Without a rate there is nothing to divide by, and with done above total the unsigned
  // subtraction would wrap, so both cases leave "-". For 300 of 900 tiles in 3 s the rate is 100,
  // and the 600 left give "6.0 s".
  if (rate > 0 && total >= done) eta = format_duration(static_cast<double>(total - done) / rate);
  // An empty job counts as complete, which avoids 0/0.
  double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / total;
  return fmt::format("{}/{} {:.1f}% {:.0f} tiles/s ETA {}", done, total, percent, rate, eta);
}

Result<void> check_seed_config(const SeedConfig& seed) {
  using Coordinate = std::pair<const char*, double>;
  // The range checks come before the order checks because NaN compares false with everything: it
  // would slip through min > max, but is refused here. Equal bounds pass both.
  for (auto [key, value] : {Coordinate{"min_lat", seed.min_lat}, {"max_lat", seed.max_lat}}) {
    if (auto checked = check_range(key, value, 90, "latitude"); !checked) return checked;
  }
  for (auto [key, value] : {Coordinate{"min_lon", seed.min_lon}, {"max_lon", seed.max_lon}}) {
    if (auto checked = check_range(key, value, 180, "longitude"); !checked) return checked;
  }
  if (seed.min_lon > seed.max_lon) {
    return fail(fmt::format(
        "seed.min_lon ({}) is east of seed.max_lon ({}); boxes across the antimeridian are not "
        "supported",
        format_plain_double(seed.min_lon), format_plain_double(seed.max_lon)));
  }
  if (seed.min_lat > seed.max_lat) {
    return fail(fmt::format("seed.min_lat ({}) is north of seed.max_lat ({})",
                            format_plain_double(seed.min_lat), format_plain_double(seed.max_lat)));
  }
  using Zoom = std::pair<const char*, unsigned>;
  for (auto [key, value] : {Zoom{"min_zoom", seed.min_zoom}, {"max_zoom", seed.max_zoom}}) {
    if (value > kMaxSeedZoom) {
      return fail(fmt::format("seed.{} must be at most {}, not {}", key, kMaxSeedZoom, value));
    }
  }
  if (seed.min_zoom > seed.max_zoom) {
    return fail(fmt::format("seed.min_zoom ({}) is above seed.max_zoom ({})",
                            unsigned{seed.min_zoom}, unsigned{seed.max_zoom}));
  }
  if (seed.parallelism < 1 || seed.parallelism > kMaxSeedParallelism) {
    return fail(fmt::format("seed.parallelism must be from 1 to {}, not {}", kMaxSeedParallelism,
                            seed.parallelism));
  }
  // The pause is slept by a timer counting nanoseconds in 64 bits.
  constexpr std::uint64_t kMaxDelayMs =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 1'000'000;
  // The limit is rounded down to 9223372036854 ms, so converting an accepted delay to nanoseconds
  // cannot overflow.
  if (seed.delay_ms > kMaxDelayMs) {
    return fail(
        fmt::format("seed.delay_ms must be at most {}, not {}", kMaxDelayMs, seed.delay_ms));
  }
  return ok();
}

TileRange tile_range(const SeedConfig& seed, std::uint8_t z) {
  // The box takes longitude before latitude (west, south, east, north). All four are doubles, so a
  // swapped pair would still compile.
  return tile_range(LonLatBox{seed.min_lon, seed.min_lat, seed.max_lon, seed.max_lat}, z);
}

TileWalk::TileWalk(const SeedConfig& seed, std::size_t layer_count)
    : TileWalk(seed_ranges(seed), layer_count) {}

TileWalk::TileWalk(std::vector<TileRange> ranges, std::size_t layer_count)
    : ranges_(std::move(ranges)), layer_count_(layer_count) {
  for (const TileRange& range : ranges_) per_layer_ += range.count();
  if (!ranges_.empty()) {
    x_ = ranges_[0].min_x;
    y_ = ranges_[0].min_y;
  }
}

std::optional<SeedTile> TileWalk::next() {
  // With no layers the cursor would otherwise still produce tiles for layer 0, an index outside
  // the caller's list.
  if (zoom_index_ >= ranges_.size() || layer_count_ == 0) return std::nullopt;
  const TileRange& range = ranges_[zoom_index_];
  // The cursor members hold the tile to give out next, so the tile is copied first and the cursor
  // then moves like an odometer: y fastest, then x, layer and zoom. With x 4 to 5, y 7 to 8 and
  // two layers, layer 0 gives 4/7, 4/8, 5/7, 5/8, and layer 1 starts again at 4/7.
  SeedTile tile{layer_, range.z, x_, y_};
  if (y_ < range.max_y) {
    ++y_;
    return tile;
  }
  y_ = range.min_y;
  if (x_ < range.max_x) {
    ++x_;
    return tile;
  }
  x_ = range.min_x;
  if (++layer_ < layer_count_) return tile;
  layer_ = 0;
  // After the last zoom the index stays one past the end, which makes later calls return nothing;
  // the final tile itself is still returned below.
  if (++zoom_index_ < ranges_.size()) {
    x_ = ranges_[zoom_index_].min_x;
    y_ = ranges_[zoom_index_].min_y;
  }
  return tile;
}

std::string format_tile_counts(const TileWalk& walk, const std::vector<std::string>& layers) {
  // The per-layer total is the sum of the rows, so no count in the table is wider than it.
  std::size_t width = std::max<std::size_t>(5, fmt::formatted_size("{}", walk.tiles_per_layer()));
  for (const std::string& layer : layers) width = std::max(width, layer.size());
  std::string out = "zoom";
  for (const std::string& layer : layers) out += fmt::format("  {:>{}}", layer, width);
  out += '\n';
  for (const TileRange& range : walk.ranges()) {
    out += fmt::format("{:>4}", range.z);
    for (std::size_t i = 0; i < layers.size(); ++i) {
      out += fmt::format("  {:>{}}", range.count(), width);
    }
    out += '\n';
  }
  out += "all ";
  for (std::size_t i = 0; i < layers.size(); ++i) {
    out += fmt::format("  {:>{}}", walk.tiles_per_layer(), width);
  }
  out += fmt::format("\nTotal: {} tiles\n", walk.total());
  return out;
}

int seed_exit_status(const SeedReport& report) {
  // Tiles that were never requested also make the sum fall short, so a run stopped early yields 1
  // even if its answers were all good.
  return report.counts.ok + report.counts.not_found == report.total ? 0 : 1;
}

std::string format_summary(const SeedReport& report) {
  const SeedCounts& c = report.counts;
  std::string how = report.interrupted        ? "Interrupted after"
                    : !report.gave_up.empty() ? "Stopped after"
                                              : "Seeded";
  std::string out = fmt::format("{} {} of {} tiles in {} ({:.0f} tiles/s)\n", how, c.done(),
                                report.total, format_duration(seconds(report.elapsed)),
                                tiles_per_second(c.done(), report.elapsed));
  out += fmt::format("  200: {}  404: {}  503: {}  other status: {}  no answer: {}\n", c.ok,
                     c.not_found, c.unavailable, c.other, c.failed);
  if (!report.first_failure.empty())
    out += "  first request without an answer: " + report.first_failure + "\n";
  return out;
}

// Member order matters: run is initialised last because transfer_settings() reads settings, seams
// and walk.
struct Seeder::State {
  SeedSettings settings;
  SeedSeams seams;
  TileWalk walk;
  std::vector<std::string> url_prefixes;  // per layer: "{base}/tiles/{layer}/"
  SeedReport report;
  int failures_in_a_row = 0;
  TransferRun run;

  State(SeedSettings s, SeedSeams m)
      : settings(std::move(s)),
        seams(std::move(m)),
        walk(settings.seed, settings.layers.size()),
        run(transfer_settings()) {
    // Prefixes are stored in the order of settings.layers, since a tile's layer number indexes
    // this list.
    for (const std::string& layer : settings.layers) {
      url_prefixes.push_back(settings.base_url + "/tiles/" + percent_encode(layer) + "/");
    }
    report.total = walk.total();
  }

  // At most one slot per tile. The progress line holds a plain pointer: the run
  // lives in this state, and a shared one would keep both alive for good.
  TransferSettings transfer_settings() {
    auto progress_line = [this](steady_clock::duration elapsed) {
      return format_progress(report.counts, report.total, elapsed);
    };
    return {std::min<std::uint64_t>(settings.seed.parallelism, walk.total()),
            std::chrono::milliseconds(settings.seed.delay_ms),
            settings.style,
            seams.print,
            std::move(progress_line),
            seams.pause};
  }

  void record(const ClientResult& result) {
    SeedCounts& c = report.counts;
    if (!result) {
      ++c.failed;
      if (report.first_failure.empty()) report.first_failure = result.error().description;
      // Requests already in flight can fail after the stop. The equality test fires once per
      // streak, and the gave_up test keeps the first reason if a late answer resets the streak and
      // another one builds up.
      if (++failures_in_a_row == kGiveUpAfterFailures && report.gave_up.empty()) {
        report.gave_up = fmt::format("{} requests in a row got no answer, the last: {}",
                                     kGiveUpAfterFailures, result.error().description);
        run.request_stop();
      }
      return;
    }
    // Any status, even 503, proves the service is reachable and ends the streak.
    failures_in_a_row = 0;
    switch (result->status) {
      case 200: ++c.ok; break;
      case 404: ++c.not_found; break;
      case 503: ++c.unavailable; break;
      default: ++c.other;
    }
  }

  // Static with by-value parameters, so the coroutine frame owns the state and the URL across the
  // wait; references could dangle once take() has returned.
  static asio::awaitable<bool> request(std::shared_ptr<State> state, std::string url) {
    ClientResult result = co_await state->seams.head(std::move(url));
    state->record(result);
    co_return true;
  }

  // A slot's next tile, taken from the walk before the slot's pause.
  static std::optional<asio::awaitable<bool>> take(const std::shared_ptr<State>& state) {
    std::optional<SeedTile> tile = state->walk.next();
    if (!tile) return std::nullopt;
    // For zoom 5, x 17, y 11 this appends "5/17/11.png" to the layer's prefix.
    std::string url =
        fmt::format("{}{}/{}/{}.png", state->url_prefixes[tile->layer], tile->z, tile->x, tile->y);
    // The coroutine starts when awaited, so nothing has been sent yet, though the walk has already
    // moved past this tile.
    return request(state, std::move(url));
  }
};

Seeder::Seeder(SeedSettings settings, SeedSeams seams)
    : state_(std::make_shared<State>(std::move(settings), std::move(seams))) {}

Seeder::~Seeder() = default;

void Seeder::request_stop() {
  state_->run.request_stop();
}

asio::awaitable<SeedReport> Seeder::run() {
  // The local copy keeps the state alive while this coroutine is suspended, even if the Seeder is
  // destroyed meanwhile.
  std::shared_ptr<State> state = state_;
  TransferTake take = [state] { return State::take(state); };
  state->report.elapsed = co_await state->run.run_taking(std::move(take));
  // A stop counts as an interruption if it came from outside, not from giving up, and left tiles
  // undone; one arriving after the last answer changes nothing. This has to be settled before the
  // summary is printed, as its wording depends on it.
  state->report.interrupted = state->run.stopping() && state->report.gave_up.empty() &&
                              state->report.counts.done() < state->report.total;
  state->seams.print(format_summary(state->report));
  co_return state->report;
}

}  // namespace quillmap
