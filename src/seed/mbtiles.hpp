// MBTiles 1.3 files of PNG tiles, as quillmap-seed --export writes them and
// --import reads them: a SQLite database with
//
//   metadata(name TEXT, value TEXT)   name, format (png), bounds "w,s,e,n",
//                                     center "lon,lat,zoom", minzoom, maxzoom,
//                                     type (baselayer), version
//   tiles(zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB)
//                                     under the unique index tile_index on
//                                     (zoom_level, tile_column, tile_row)
//
// Rows count from the south (TMS): tile_row = 2^z - 1 - y for the XYZ row y of
// the tile URLs. Both classes take and give XYZ addresses.
//
//   auto out = MbtilesWriter::create("alps.mbtiles", force);   // alps.mbtiles.<pid>.partial
//   out->add(tile, png); ...; out->finish(metadata);           // renamed into place
//
//   auto in = MbtilesReader::open("alps.mbtiles");
//   auto count = (*in)->check();                               // the whole file, or an error
//   while (auto tile = (*in)->next()) ...                      // one tile in memory at a time
//
// Neither class is thread-safe; each holds its own SQLite connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "storage/sqlite.hpp"
#include "tiles/web_mercator.hpp"
#include "upkeep/tile_selection.hpp"

namespace quillmap {

struct MbtilesMetadata {
  std::string name;  // the layer's name
  LonLatBox bounds;
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
};

class MbtilesWriter {
 public:
  // Creates the file's tables under a temporary name beside path
  // ("<path>.<pid>.partial"). Errors: path exists and force is false ("...
  // exists; --force replaces it"), or the temporary file cannot be made.
  static Result<std::unique_ptr<MbtilesWriter>> create(const std::filesystem::path& path,
                                                       bool force);
  // Removes the temporary file unless finish() succeeded.
  ~MbtilesWriter();
  MbtilesWriter(const MbtilesWriter&) = delete;
  MbtilesWriter& operator=(const MbtilesWriter&) = delete;

  // Adds (or overwrites) the tile at XYZ address tile. Errors: SQLite's.
  Result<void> add(const TileAddress& tile, std::string_view png);
  // Writes the metadata, commits, closes and flushes the file to the disk, then
  // renames it onto path. Errors leave no file at path (unless one was there).
  Result<void> finish(const MbtilesMetadata& metadata);

  const std::filesystem::path& partial_path() const { return partial_; }

 private:
  MbtilesWriter(std::filesystem::path path, std::filesystem::path partial, sqlite::Connection db)
      : path_(std::move(path)), partial_(std::move(partial)), db_(std::move(db)) {}

  std::filesystem::path path_;
  std::filesystem::path partial_;
  sqlite::Connection db_;
  bool finished_ = false;
};

struct MbtilesTile {
  TileAddress tile;  // XYZ
  std::string png;
};

class MbtilesReader {
 public:
  // Opens the file read-only. Errors: it cannot be opened.
  static Result<std::unique_ptr<MbtilesReader>> open(const std::filesystem::path& path);

  // Checks the whole file before anything is loaded and returns its number of
  // tiles: a metadata and a tiles table, format png, every tile's zoom at most
  // kMaxZoom with its column and row inside that zoom, every tile_data
  // starting with the PNG signature and at most max_tile_bytes long (the most
  // the admin listener takes in one request). Reads each tile's first bytes
  // only. The error names the first offence, e.g. "tile 3/1/2 (zoom_level 3,
  // tile_column 1, tile_row 5) is not a PNG".
  Result<std::uint64_t> check(std::uint64_t max_tile_bytes = kAdminBodyLimit);

  // The next tile of the file, nothing at the end (and after it); call after
  // check(). Errors: SQLite's.
  Result<std::optional<MbtilesTile>> next();

 private:
  explicit MbtilesReader(sqlite::Connection db) : db_(std::move(db)) {}

  sqlite::Connection db_;
  std::optional<sqlite::CachedStatement> walk_;
  bool walked_ = false;
};

}  // namespace quillmap
