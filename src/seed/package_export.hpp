// quillmap-seed --export: a region of one layer as an MBTiles file
// (mbtiles.hpp), read through a running service so that the service stays the
// only writer of its cache.
//
// Without --cached-only every tile of the selection is asked of the tile route
// (GET /tiles/:layer/:z/:x/:y.png), so missing and stale tiles are fetched and
// cached on the way. With --cached-only the admin listener names the cached
// tiles of the box (GET /layers/:layer/tiles, walked a page at a time, the
// progress total a bound from the box and GET /layers) and gives their bytes as
// they are (GET /layers/:layer/tiles/:z/:x/:y), which never asks an upstream;
// tiles of a list that are not cached are skipped. That route answers 404 for
// a layer the service lacks too, so a list's export first lists one tile of
// the layer: a 404 there (or 401, 403) ends the run before the walk.
//
//   auto selection = export_selection(args, config.seed, cached_only);
//   auto file = MbtilesWriter::create(path, force);
//   Exporter exporter(settings, seams, std::move(*file));
//   ExportReport report = co_await exporter.run();   // the file is in place when complete
//   return export_exit_status(report);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "http/http_client.hpp"
#include "seed/invalidation_client.hpp"
#include "seed/mbtiles.hpp"
#include "seed/seed.hpp"
#include "upkeep/tile_selection.hpp"

namespace quillmap {

struct ExportSelection {
  TileSelection tiles;           // Box and All: ranges; List: tiles
  std::string listing_query;     // the admin listing's query for Box and All
  std::optional<LonLatBox> box;  // Box only: the file's bounds
  std::uint8_t min_zoom = 0;     // Box: the zooms chosen; List: those of its tiles
  std::uint8_t max_zoom = 0;
  std::uint64_t named = 0;  // tiles named (0 for All)
};

// The tiles an export covers, checked as expiring checks them: the [seed] box
// and zooms by default, --bbox/--zooms, --tiles or, with cached_only only,
// --all. Errors: those of plan_invalidation, "--all goes with --cached-only".
Result<ExportSelection> export_selection(const SelectionArgs& args, const SeedConfig& seed,
                                         bool cached_only);

struct ExportSettings {
  std::string base_url;   // the tile route's service, "http://host:port"
  std::string admin_url;  // the admin listener, for cached_only
  ExtraHeaders admin_headers;
  std::string layer;
  ExportSelection selection;
  bool cached_only = false;
  std::size_t parallelism = 1;
  std::chrono::milliseconds delay{0};
  ProgressStyle style = ProgressStyle::Plain;
};

struct ExportSeams {
  // One GET; typically HttpClient::get.
  std::function<boost::asio::awaitable<ClientResult>(std::string url, ExtraHeaders headers)> get;
  std::function<void(std::string_view)> print;        // progress and summary
  std::function<void(std::string_view)> print_error;  // one line per tile not had
};

struct ExportReport {
  std::uint64_t total = 0;    // tiles to ask for (a listing's: a bound until walked)
  std::uint64_t written = 0;  // tiles in the file
  std::uint64_t skipped = 0;  // cached_only: not cached
  std::uint64_t missing = 0;  // could not be had (listed on stderr)
  std::chrono::steady_clock::duration elapsed{};
  bool interrupted = false;
  std::string error;  // why no file was written; empty when it was
};

// 0 when the file was written with every tile asked for (tiles not cached
// under cached_only aside), else 1.
int export_exit_status(const ExportReport& report);

// Not thread-safe: run it and call request_stop() on one single-threaded executor.
class Exporter {
 public:
  Exporter(ExportSettings settings, ExportSeams seams, std::unique_ptr<MbtilesWriter> file);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Asks for every tile, writes the file and renames it into place, printing
  // progress and the summary. Tiles that could not be had are left out of the
  // file (the summary counts them); an interrupted or failed run removes its
  // partial file. Call once.
  boost::asio::awaitable<ExportReport> run();
  void request_stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillmap
