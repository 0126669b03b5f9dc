// quillmap-seed --import: loads every tile of an MBTiles file (mbtiles.hpp)
// into one layer of a running service, through its admin listener's store
// route (POST /layers/:layer/tiles/:z/:x/:y, cached_tile_routes.hpp), which
// stores each tile as a fetch would. The file is checked whole before the first
// tile is sent (MbtilesReader::check), so bad input changes nothing; then its
// tiles are read one by one, at most one per request slot in memory, whatever
// the file's size. Cached tiles are replaced only with replace. An answer
// every tile would get (401, 403, 404: refused, or no such layer) ends the run
// at once, and so do 20 failures in a row of any other kind.
//
//   auto file = MbtilesReader::open(path);  auto count = (*file)->check();
//   Importer importer(settings, seams, std::move(*file), *count);
//   ImportReport report = co_await importer.run();
//   return import_exit_status(report);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http_client.hpp"
#include "seed/mbtiles.hpp"
#include "seed/seed.hpp"

namespace quillmap {

struct ImportSettings {
  std::string admin_url;  // "http://host:port"
  ExtraHeaders admin_headers;
  std::string layer;
  bool replace = false;
  std::size_t parallelism = 1;
  std::chrono::milliseconds delay{0};
  ProgressStyle style = ProgressStyle::Plain;
};

struct ImportSeams {
  // One POST of the body; typically HttpClient::post.
  std::function<boost::asio::awaitable<ClientResult>(std::string url, std::string body,
                                                     ExtraHeaders headers)>
      post;
  std::function<void(std::string_view)> print;        // progress and summary
  std::function<void(std::string_view)> print_error;  // one line per tile not loaded
};

struct ImportReport {
  std::uint64_t total = 0;
  std::uint64_t stored = 0;
  std::uint64_t skipped = 0;  // cached already, and not replacing
  std::uint64_t failed = 0;   // listed on stderr
  std::chrono::steady_clock::duration elapsed{};
  bool interrupted = false;
  std::string error;  // why the run ended early on its own; empty otherwise
};

// 0 when every tile of the file was stored or found cached, else 1.
int import_exit_status(const ImportReport& report);

// Not thread-safe: run it and call request_stop() on one single-threaded executor.
class Importer {
 public:
  // file has passed check(), which counted total tiles.
  Importer(ImportSettings settings, ImportSeams seams, std::unique_ptr<MbtilesReader> file,
           std::uint64_t total);
  ~Importer();
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // Sends every tile, printing progress and the summary. Call once.
  boost::asio::awaitable<ImportReport> run();
  void request_stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillmap
