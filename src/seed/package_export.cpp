#include "seed/package_export.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/text.hpp"
#include "seed/transfer_run.hpp"
#include "upkeep/tile_selection.hpp"

namespace quillmap {

namespace asio = boost::asio;
namespace json = boost::json;
using std::chrono::steady_clock;

namespace {

std::string address(const TileAddress& tile) {
  return fmt::format("{}/{}/{}", tile.z, tile.x, tile.y);
}

// The tiles of a selection one at a time: the ranges as a TileWalk of one
// layer gives them, or a list.
class TileSource {
 public:
  explicit TileSource(std::vector<TileRange> ranges) : walk_(std::in_place, std::move(ranges)) {}
  explicit TileSource(std::vector<TileAddress> tiles) : tiles_(std::move(tiles)) {}

  std::optional<TileAddress> next() {
    if (walk_) {
      std::optional<SeedTile> tile = walk_->next();
      if (!tile) return std::nullopt;
      return TileAddress{tile->z, tile->x, tile->y};
    }
    if (index_ >= tiles_.size()) return std::nullopt;
    return tiles_[index_++];
  }

 private:
  std::optional<TileWalk> walk_;  // unless listed
  std::vector<TileAddress> tiles_;
  std::size_t index_ = 0;
};

std::string describe_answer(const ClientResult& got) {
  if (!got) return "no answer: " + got.error().description;
  return fmt::format("HTTP {}", got->status);
}

// The layer's number of cached tiles in a GET /layers answer, if it says.
std::optional<std::uint64_t> layer_tiles(std::string_view body, std::string_view layer) {
  boost::system::error_code ec;
  json::value parsed = json::parse(body, ec);
  const json::object* object = ec ? nullptr : parsed.if_object();
  const json::value* layers = object ? object->if_contains("layers") : nullptr;
  if (layers == nullptr || !layers->is_array()) return std::nullopt;
  for (const json::value& entry : layers->as_array()) {
    const json::object* fields = entry.if_object();
    const json::value* name = fields ? fields->if_contains("name") : nullptr;
    if (name == nullptr || !name->is_string() || name->as_string() != layer) continue;
    const json::value* tiles = fields->if_contains("tiles");
    if (tiles == nullptr) return std::nullopt;
    if (tiles->is_uint64()) return tiles->as_uint64();
    if (tiles->is_int64() && tiles->as_int64() >= 0) {
      return static_cast<std::uint64_t>(tiles->as_int64());
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<ExportSelection> export_selection(const SelectionArgs& args, const SeedConfig& seed,
                                         bool cached_only) {
  if (args.all && !cached_only) return fail("--all goes with --cached-only");
  auto plan = plan_invalidation(InvalidationKind::Expire, args, seed);
  if (!plan) return std::unexpected(plan.error());
  ExportSelection selection;
  if (args.tiles) {
    auto tiles = parse_tile_list(*args.tiles);
    if (!tiles) return fail("--tiles: " + tiles.error().message);
    selection.tiles.kind = TileSelection::Kind::List;
    selection.tiles.tiles = std::move(*tiles);
    auto [low, high] = std::ranges::minmax(selection.tiles.tiles, {}, &TileAddress::z);
    selection.min_zoom = low.z;
    selection.max_zoom = high.z;
    selection.named = selection.tiles.tiles.size();
    return selection;
  }
  selection.listing_query = plan->requests.front().first;
  auto parsed = parse_selection(query_parameters(selection.listing_query), "");
  if (!parsed) return std::unexpected(parsed.error());
  selection.tiles = std::move(*parsed);
  selection.min_zoom = selection.tiles.ranges.front().z;
  selection.max_zoom = selection.tiles.ranges.back().z;
  selection.named = selection.tiles.named_tiles();
  if (selection.tiles.kind == TileSelection::Kind::Box) {
    LonLatBox box;
    for (const auto& [name, value] : query_parameters(selection.listing_query)) {
      if (name == "bbox") box = *parse_bbox(value);
    }
    selection.box = box;
  }
  return selection;
}

int export_exit_status(const ExportReport& report) {
  return report.error.empty() && !report.interrupted && report.missing == 0 ? 0 : 1;
}

struct Exporter::State {
  ExportSettings settings;
  ExportSeams seams;
  std::unique_ptr<MbtilesWriter> file;
  std::optional<TileSource> source;  // unless listed
  // --cached-only of a box or the layer: the admin listing, a page at a time.
  bool listed = false;
  std::vector<TileAddress> page;
  std::size_t page_index = 0;
  std::string after;  // the last tile listed
  bool listing_done = false;
  bool refilling = false;
  std::optional<asio::steady_timer> refilled;  // cancel() wakes the slots waiting for a page
  bool walked = false;                         // every tile was taken
  ExportReport report;
  int failures_in_a_row = 0;
  // The area and zooms of the tiles written, for selections without a box.
  LonLatBox written_area{180, 90, -180, -90};
  std::uint8_t written_min_zoom = kMaxZoom;
  std::uint8_t written_max_zoom = 0;
  TransferRun run;

  State(ExportSettings s, ExportSeams m, std::unique_ptr<MbtilesWriter> f)
      : settings(std::move(s)), seams(std::move(m)), file(std::move(f)), run(transfer_settings()) {}

  // The progress line holds a plain pointer: the run lives in this state, and
  // a shared one would keep both alive for good.
  TransferSettings transfer_settings() {
    auto line = [this](steady_clock::duration elapsed) { return progress_line(elapsed); };
    return {settings.parallelism, settings.delay, settings.style, seams.print, std::move(line)};
  }

  std::string tile_url(const TileAddress& tile) const {
    if (settings.cached_only) {
      return fmt::format("{}/layers/{}/tiles/{}/{}/{}", settings.admin_url,
                         percent_encode(settings.layer), tile.z, tile.x, tile.y);
    }
    return fmt::format("{}/tiles/{}/{}/{}/{}.png", settings.base_url,
                       percent_encode(settings.layer), tile.z, tile.x, tile.y);
  }

  void stop_with(std::string error) {
    if (report.error.empty()) report.error = std::move(error);
    run.request_stop();
  }

  void missing(const TileAddress& tile, std::string_view why) {
    ++report.missing;
    seams.print_error(fmt::format("{}: {}\n", address(tile), why));
  }

  void record(const TileAddress& tile, const ClientResult& got) {
    if (!got) {
      missing(tile, describe_answer(got));
      if (++failures_in_a_row == kGiveUpAfterFailures) {
        stop_with(fmt::format("{} requests in a row got no answer, the last: {}",
                              kGiveUpAfterFailures, got.error().description));
      }
      return;
    }
    failures_in_a_row = 0;
    if (settings.cached_only) {
      // The layer was there when the walk began (run() asked), so a 404 is a
      // tile not cached.
      if (got->status == 404) {
        ++report.skipped;
        return;
      }
      if (got->status == 401 || got->status == 403) {
        return stop_with(
            fmt::format("the admin listener refused the request (HTTP {})", got->status));
      }
    }
    if (got->status != 200) return missing(tile, describe_answer(got));
    std::string_view png = got->body ? std::string_view(*got->body) : std::string_view();
    if (!png.starts_with(kPngSignature)) return missing(tile, "the tile is not a PNG");
    if (auto added = file->add(tile, png); !added) {
      return stop_with("cannot write " + file->partial_path().string() + ": " +
                       added.error().message);
    }
    ++report.written;
    LonLatBox area = tile_bounds(tile.z, tile.x, tile.y);
    written_area = LonLatBox{
        std::min(written_area.min_lon, area.min_lon), std::min(written_area.min_lat, area.min_lat),
        std::max(written_area.max_lon, area.max_lon), std::max(written_area.max_lat, area.max_lat)};
    written_min_zoom = std::min(written_min_zoom, tile.z);
    written_max_zoom = std::max(written_max_zoom, tile.z);
  }

  std::string progress_line(steady_clock::duration elapsed) const {
    std::uint64_t done = report.written + report.skipped + report.missing;
    // A listing's total is a bound that tiles cached meanwhile may pass.
    std::string line = format_rate(done, std::max(done, report.total), elapsed) +
                       fmt::format(" | in the file {}  missing {}", report.written, report.missing);
    if (settings.cached_only) line += fmt::format("  not cached {}", report.skipped);
    return line;
  }

  // One page of the admin listing of the layer's cached tiles: up to limit
  // tiles of the query's selection after the tile named by after (if any).
  asio::awaitable<Result<std::vector<TileAddress>>> list_page(std::string_view query,
                                                              std::string_view after,
                                                              std::size_t limit) {
    std::string url = fmt::format("{}/layers/{}/tiles?{}&limit={}", settings.admin_url,
                                  percent_encode(settings.layer), query, limit);
    if (!after.empty()) url += fmt::format("&after={}", after);
    ClientResult got = co_await seams.get(std::move(url), settings.admin_headers);
    if (!got) co_return fail("listing the cached tiles: no answer: " + got.error().description);
    std::string_view body = got->body ? std::string_view(*got->body) : std::string_view();
    if (got->status == 404) {
      co_return fail(
          fmt::format("listing the cached tiles: the admin listener has no layer {} "
                      "(HTTP 404)",
                      debug_quote(settings.layer)));
    }
    if (got->status == 401 || got->status == 403) {
      co_return fail(
          fmt::format("listing the cached tiles: the admin listener refused the request (HTTP {})",
                      got->status));
    }
    if (got->status != 200) {
      co_return fail(fmt::format("listing the cached tiles: HTTP {} {}", got->status,
                                 escape_controls(body.substr(0, 200))));
    }
    auto page = parse_tile_list(body);
    if (!page) co_return fail("listing the cached tiles: " + page.error().message);
    co_return std::move(*page);
  }

  // Takes a page of the listing, after the last tile of the one before.
  void take_page(std::vector<TileAddress> next) {
    page = std::move(next);
    page_index = 0;
    listing_done = page.size() < kTileListingLimit;
    // The list comes back in key order; the parser sorts it in the same order.
    if (!page.empty()) after = address(page.back());
  }

  // The next tile of the listing; nothing at its end, or once a page could not
  // be had (which stops the run). The slot that finds the page used up asks
  // for the next one; the others wait for it.
  asio::awaitable<std::optional<TileAddress>> next_listed() {
    for (;;) {
      if (page_index < page.size()) co_return page[page_index++];
      if (listing_done) co_return std::nullopt;
      if (refilling) {
        co_await refilled->async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      refilling = true;
      auto next = co_await list_page(settings.selection.listing_query, after, kTileListingLimit);
      refilling = false;
      refilled->cancel();
      if (!next) {
        listing_done = true;
        page.clear();
        stop_with(next.error().message);
        co_return std::nullopt;
      }
      take_page(std::move(*next));
    }
  }

  // An upper bound of the tiles listed, for the progress line: the tiles of
  // the box, or fewer when the layer holds fewer (GET /layers), which is the
  // bound for the whole layer. 0 when neither is known.
  asio::awaitable<std::uint64_t> listing_bound() {
    std::uint64_t bound = settings.selection.tiles.kind == TileSelection::Kind::Box
                              ? settings.selection.named
                              : std::numeric_limits<std::uint64_t>::max();
    std::string url = settings.admin_url + "/layers";
    ClientResult got = co_await seams.get(std::move(url), settings.admin_headers);
    if (got && got->status == 200 && got->body) {
      if (auto tiles = layer_tiles(std::string_view(*got->body), settings.layer)) {
        bound = std::min(bound, *tiles);
      }
    }
    co_return bound == std::numeric_limits<std::uint64_t>::max() ? 0 : bound;
  }

  static asio::awaitable<bool> step(std::shared_ptr<State> state) {
    std::optional<TileAddress> tile =
        state->listed ? co_await state->next_listed() : state->source->next();
    if (!tile) {
      if (state->report.error.empty()) state->walked = true;
      co_return false;
    }
    ExtraHeaders headers;
    if (state->settings.cached_only) headers = state->settings.admin_headers;
    ClientResult got = co_await state->seams.get(state->tile_url(*tile), std::move(headers));
    state->record(*tile, got);
    co_return true;
  }

  MbtilesMetadata metadata() const {
    MbtilesMetadata meta;
    meta.name = settings.layer;
    if (settings.selection.box) {
      LonLatBox box = *settings.selection.box;
      box.min_lat = std::max(box.min_lat, -kMaxMercatorLatitude);
      box.max_lat = std::min(box.max_lat, kMaxMercatorLatitude);
      meta.bounds = box;
      meta.min_zoom = settings.selection.min_zoom;
      meta.max_zoom = settings.selection.max_zoom;
    } else if (report.written > 0) {
      meta.bounds = written_area;
      meta.min_zoom = written_min_zoom;
      meta.max_zoom = written_max_zoom;
    }
    return meta;
  }
};

Exporter::Exporter(ExportSettings settings, ExportSeams seams, std::unique_ptr<MbtilesWriter> file)
    : state_(std::make_shared<State>(std::move(settings), std::move(seams), std::move(file))) {}

Exporter::~Exporter() = default;

void Exporter::request_stop() {
  state_->run.request_stop();
}

asio::awaitable<ExportReport> Exporter::run() {
  std::shared_ptr<State> state = state_;
  const ExportSelection& selection = state->settings.selection;
  steady_clock::time_point started = steady_clock::now();
  if (state->settings.cached_only && selection.tiles.kind != TileSelection::Kind::List) {
    // The first page before the walk, so that a listing refused or of an
    // unknown layer ends the export with its error alone.
    auto first = co_await state->list_page(selection.listing_query, "", kTileListingLimit);
    if (!first) {
      state->report.error = first.error().message;
      state->file.reset();
      co_return state->report;
    }
    state->listed = true;
    state->take_page(std::move(*first));
    state->refilled.emplace(co_await asio::this_coro::executor, steady_clock::time_point::max());
    if (state->listing_done) {
      state->report.total = state->page.size();
    } else {
      state->report.total = co_await state->listing_bound();
    }
  } else if (selection.tiles.kind == TileSelection::Kind::List) {
    // The bytes route answers 404 both for a tile not cached and for a layer
    // the service lacks: one listing tells them apart before the walk.
    if (state->settings.cached_only) {
      auto layer = co_await state->list_page("all=1", "", 1);
      if (!layer) {
        state->report.error = layer.error().message;
        state->file.reset();
        co_return state->report;
      }
    }
    state->report.total = selection.named;
    state->source.emplace(selection.tiles.tiles);
  } else {
    state->report.total = selection.named;
    state->source.emplace(selection.tiles.ranges);
  }

  // A stop before the walk asks for no tile.
  if (!state->run.stopping()) {
    TransferStep step = [state] { return State::step(state); };
    co_await state->run.run(std::move(step));
  }
  // The timer belongs to the executor, which may go before the exporter.
  state->refilled.reset();
  ExportReport& report = state->report;
  std::uint64_t done = report.written + report.skipped + report.missing;
  // A listing's total was a bound; once walked, it is what the walk found.
  if (state->listed && state->walked) report.total = done;
  report.interrupted =
      report.error.empty() && (state->listed ? !state->walked : done < report.total);
  if (report.interrupted) report.error = "interrupted";
  if (report.error.empty()) {
    if (auto finished = state->file->finish(state->metadata()); !finished) {
      report.error = finished.error().message;
    }
  }
  state->file.reset();
  report.elapsed = steady_clock::now() - started;
  std::string how = report.error.empty() ? "Exported" : "Stopped after";
  std::string out =
      fmt::format("{} {} of {} tiles in {} ({:.0f} tiles/s)", how, done, report.total,
                  format_duration(std::chrono::duration<double>(report.elapsed).count()),
                  tiles_per_second(done, report.elapsed));
  out += fmt::format("\n  in the file: {}  could not be had: {}", report.written, report.missing);
  if (state->settings.cached_only) out += fmt::format("  not cached: {}", report.skipped);
  if (!report.error.empty()) {
    out += "\n  no file written\n";
  } else if (report.missing > 0) {
    out += fmt::format("\n  the file lacks {} {} that could not be had\n", report.missing,
                       report.missing == 1 ? "tile" : "tiles");
  } else {
    out += "\n";
  }
  state->seams.print(out);
  co_return report;
}

}  // namespace quillmap
