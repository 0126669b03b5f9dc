/*
 * Writes and reads tile files through SQLite, converting between XYZ rows and the file's south-up
 * rows at the boundary. The writer fills a partial file inside one transaction, which create opens
 * and finish commits; finish then closes, flushes and renames it, and a writer destroyed before
 * that removes the partial file. The reader is meant to run check first and then next repeatedly:
 * next narrows the address columns without testing their ranges, relying on what check
 * established.
 */
#include "seed/mbtiles.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quillmap {
namespace {

// The file is new and private until it is renamed: a crash leaves a partial
// file to remove, never a damaged one under the final name, so no journal.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
CREATE TABLE metadata (name TEXT, value TEXT);
CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);
CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);
BEGIN;
)sql";

// Counts rows from the other end: at zoom 3, y 2 becomes 8 - 1 - 2 = 5. The mapping is its own
// inverse, so it serves both directions. y must be below 2^z, or the unsigned subtraction wraps.
std::uint32_t tms_row(std::uint8_t z, std::uint32_t y) {
  return (std::uint32_t{1} << z) - 1 - y;
}

// A row of the tiles table by its XYZ address and its columns, e.g. "tile
// 3/1/2 (zoom_level 3, tile_column 1, tile_row 5)", for a row whose address
// passed check()'s test (zoom 0-19, column and row within it).
std::string tile_named(std::int64_t z, std::int64_t x, std::int64_t row) {
  std::uint32_t y = tms_row(static_cast<std::uint8_t>(z), static_cast<std::uint32_t>(row));
  return fmt::format("tile {}/{}/{} (zoom_level {}, tile_column {}, tile_row {})", z, x, y, z, x,
                     row);
}

std::string io_error(std::string_view what, const std::filesystem::path& path, int error) {
  return fmt::format("cannot {} {}: {}", what, path.string(),
                     std::generic_category().message(error));
}

// Takes a file or, with O_DIRECTORY in flags, a directory, whose flush makes its entries durable.
Result<void> fsync_path(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return fail(io_error("open", path, errno), ErrorKind::Io);
  int rc = ::fsync(fd);
  // Saved before close(), which may overwrite errno.
  int error = errno;
  ::close(fd);
  if (rc != 0) return fail(io_error("flush", path, error), ErrorKind::Io);
  return ok();
}

// Fixed notation with six decimals, so small values get no exponent: 7.5 is "7.500000".
std::string metadata_number(double value) {
  return fmt::format("{:.6f}", value);
}

}  // namespace

Result<std::unique_ptr<MbtilesWriter>> MbtilesWriter::create(const std::filesystem::path& path,
                                                             bool force) {
  std::error_code ec;
  // Refuses early, before any tile is fetched or written. With force the old file stays untouched
  // until finish() renames over it.
  if (std::filesystem::exists(path, ec) && !force) {
    return fail(path.string() + " exists; --force replaces it");
  }
  // Applies with force as well, since a file cannot be renamed onto a directory.
  if (std::filesystem::is_directory(path, ec)) return fail(path.string() + " is a directory");
  std::filesystem::path partial = path;
  // The process id keeps two processes exporting to the same path apart, and staying in the same
  // directory keeps the later rename within one file system.
  partial += fmt::format(".{}.partial", ::getpid());
  // A leftover from an earlier process with the same id would already hold the tables, and CREATE
  // TABLE would fail. Usually there is none, so the result is ignored.
  std::filesystem::remove(partial, ec);
  auto db = sqlite::Connection::open(
      partial.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!db) return fail("cannot create " + partial.string() + ": " + db.error().message);
  // From here the writer owns the partial file, so a failing schema below removes it through the
  // destructor.
  std::unique_ptr<MbtilesWriter> writer(new MbtilesWriter(path, partial, std::move(*db)));
  // The batch ends in BEGIN: every later insert belongs to one transaction, open until finish()
  // commits.
  if (auto schema = writer->db_.execute_batch(kSchema); !schema) {
    return fail("cannot create " + partial.string() + ": " + schema.error().message);
  }
  return writer;
}

MbtilesWriter::~MbtilesWriter() {
  if (finished_) return;
  // Closes the database first, so the file is no longer in use when it is removed.
  db_.close();
  std::error_code ec;
  std::filesystem::remove(partial_, ec);
}

Result<void> MbtilesWriter::add(const TileAddress& tile, std::string_view png) {
  // REPLACE works through the unique index tile_index: adding the same address again replaces the
  // row instead of failing.
  auto insert = db_.cached(
      "INSERT OR REPLACE INTO tiles (zoom_level, tile_column, tile_row, tile_data) "
      "VALUES (?1, ?2, ?3, ?4)",
      {tile.z, tile.x, tms_row(tile.z, tile.y)});
  if (!insert) return std::unexpected(insert.error());
  // Bound as a blob, not as text, because check() accepts only tiles of type blob.
  if (auto bound = (*insert)->bind_blob(4, png); !bound) return bound;
  auto done = (*insert)->step();
  if (!done) return std::unexpected(done.error());
  return ok();
}

Result<void> MbtilesWriter::finish(const MbtilesMetadata& metadata) {
  const LonLatBox& b = metadata.bounds;
  // The center is the middle of the bounds at the lowest zoom: bounds 6,45,8,47 with min_zoom 5
  // give "7.000000,46.000000,5".
  std::pair<const char*, std::string> rows[] = {
      {"name", metadata.name},
      {"format", "png"},
      {"bounds", fmt::format("{},{},{},{}", metadata_number(b.min_lon), metadata_number(b.min_lat),
                             metadata_number(b.max_lon), metadata_number(b.max_lat))},
      {"center", fmt::format("{},{},{}", metadata_number((b.min_lon + b.max_lon) / 2),
                             metadata_number((b.min_lat + b.max_lat) / 2), metadata.min_zoom)},
      {"minzoom", std::to_string(metadata.min_zoom)},
      {"maxzoom", std::to_string(metadata.max_zoom)},
      {"type", "baselayer"},
      {"version", "1"},
      {"description", "Exported by quillmap-seed"},
  };
  // An error here or in the steps up to the rename returns with finished_ still false, so the
  // destructor discards the partial file.
  for (const auto& [name, value] : rows) {
    auto insert = db_.cached("INSERT INTO metadata (name, value) VALUES (?1, ?2)");
    if (!insert) return std::unexpected(insert.error());
    if (auto bound = (*insert)->bind_text(1, name); !bound) return bound;
    if (auto bound = (*insert)->bind_text(2, value); !bound) return bound;
    if (auto done = (*insert)->step(); !done) return std::unexpected(done.error());
  }
  if (auto committed = db_.execute_batch("COMMIT"); !committed) return committed;
  db_.close();
  // With synchronous off SQLite does not flush by itself. The contents must reach the disk before
  // the rename, or a crash could leave the final name on an incomplete file.
  if (auto flushed = fsync_path(partial_, O_RDONLY); !flushed) return flushed;
  std::error_code ec;
  // Replaces an existing file in one step, so other processes opening path find either the old
  // file or the complete new one.
  std::filesystem::rename(partial_, path_, ec);
  if (ec)
    return fail(
        fmt::format("cannot rename {} to {}: {}", partial_.string(), path_.string(), ec.message()),
        ErrorKind::Io);
  // The partial name is gone now, so the destructor has nothing to remove.
  finished_ = true;
  std::filesystem::path dir = path_.parent_path();
  // The rename itself lives in the directory and lasts through a crash only once that is flushed.
  // A bare "alps.mbtiles" has an empty parent, hence ".".
  return fsync_path(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
}

Result<std::unique_ptr<MbtilesReader>> MbtilesReader::open(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return fail(
        fmt::format("cannot open {}: {}", path.string(), ec ? ec.message() : "not a regular file"));
  }
  auto db = sqlite::Connection::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return fail("cannot open " + path.string() + ": " + db.error().message);
  return std::unique_ptr<MbtilesReader>(new MbtilesReader(std::move(*db)));
}

// The checks build on each other: the tables must exist before they are queried, and addresses
// must be in range before tile_named may convert them for an error message.
Result<std::uint64_t> MbtilesReader::check(std::uint64_t max_tile_bytes) {
  auto tables = db_.cached(
      "SELECT count(DISTINCT name) FROM sqlite_master "
      "WHERE name IN ('metadata', 'tiles') AND type IN ('table', 'view')");
  if (!tables) return fail("not an MBTiles file: " + tables.error().message);
  auto found = (*tables)->step();
  if (!found) return fail("not an MBTiles file: " + found.error().message);
  auto count = (*tables)->column_int64(0);
  // Two distinct names means both were found. Views count as well, so a file that presents its
  // tiles through a view passes.
  if (!count || *count != 2) return fail("not an MBTiles file: no metadata and tiles tables");

  auto format = db_.cached("SELECT value FROM metadata WHERE name = 'format'");
  if (!format) return fail("not an MBTiles file: " + format.error().message);
  auto has_format = (*format)->step();
  if (!has_format) return std::unexpected(has_format.error());
  if (!*has_format) return fail("the metadata names no format; only png tiles can be loaded");
  std::string value((*format)->column_bytes(0));
  if (value != "png") {
    return fail(
        fmt::format("the tiles' format is {}; only png tiles can be loaded", debug_quote(value)));
  }

  // The first row whose address is no tile of zooms 0-19, then the first tile
  // whose bytes do not start as a PNG's.
  auto outside = db_.cached(
      fmt::format("SELECT quote(zoom_level), quote(tile_column), quote(tile_row) FROM tiles "
                  "WHERE typeof(zoom_level) != 'integer' OR typeof(tile_column) != 'integer' "
                  "OR typeof(tile_row) != 'integer' OR zoom_level < 0 OR zoom_level > {} "
                  "OR tile_column < 0 OR tile_row < 0 "
                  "OR tile_column >= (1 << zoom_level) OR tile_row >= (1 << zoom_level) LIMIT 1",
                  kMaxZoom));
  if (!outside) return fail("not an MBTiles file: " + outside.error().message);
  auto bad_address = (*outside)->step();
  if (!bad_address) return std::unexpected(bad_address.error());
  // quote() gave each column as an SQL literal, so an address of the wrong type can still be
  // shown: a null prints as NULL and text keeps its quotes. As for the range, zoom 3 allows
  // columns and rows 0 to 7, since 1 << 3 is 8.
  if (*bad_address) {
    return fail(fmt::format(
        "a tile at zoom_level {}, tile_column {}, tile_row {} is outside zooms 0-{} or their "
        "columns and rows",
        (*outside)->column_bytes(0), (*outside)->column_bytes(1), (*outside)->column_bytes(2),
        kMaxZoom));
  }
  auto not_png = db_.cached(
      "SELECT zoom_level, tile_column, tile_row FROM tiles "
      "WHERE typeof(tile_data) != 'blob' OR substr(tile_data, 1, 8) != x'89504E470D0A1A0A' "
      "LIMIT 1");
  if (!not_png) return fail("not an MBTiles file: " + not_png.error().message);
  auto bad_tile = (*not_png)->step();
  if (!bad_tile) return std::unexpected(bad_tile.error());
  if (*bad_tile) {
    auto z = (*not_png)->column_int64(0);
    auto x = (*not_png)->column_int64(1);
    auto row = (*not_png)->column_int64(2);
    // The reads can fail on their own, so the message falls back to one without an address.
    if (!z || !x || !row) return fail("a tile is not a PNG");
    return fail(tile_named(*z, *x, *row) + " is not a PNG");
  }
  // length() of a blob reads no more than its header.
  auto too_large = db_.cached(
      fmt::format("SELECT zoom_level, tile_column, tile_row, length(tile_data) FROM tiles "
                  "WHERE length(tile_data) > {} LIMIT 1",
                  max_tile_bytes));
  // The limit is inclusive: a tile of exactly max_tile_bytes passes.
  if (!too_large) return fail("not an MBTiles file: " + too_large.error().message);
  auto large_tile = (*too_large)->step();
  if (!large_tile) return std::unexpected(large_tile.error());
  if (*large_tile) {
    auto z = (*too_large)->column_int64(0);
    auto x = (*too_large)->column_int64(1);
    auto row = (*too_large)->column_int64(2);
    auto size = (*too_large)->column_int64(3);
    if (!z || !x || !row || !size) return fail("a tile is too large to load");
    return fail(
        fmt::format("{} is {} bytes, more than the {} the admin listener takes in one request",
                    tile_named(*z, *x, *row), *size, max_tile_bytes));
  }
  auto tiles = db_.cached("SELECT count(*) FROM tiles");
  if (!tiles) return std::unexpected(tiles.error());
  if (auto counted = (*tiles)->step(); !counted) return std::unexpected(counted.error());
  auto total = (*tiles)->column_int64(0);
  if (!total) return std::unexpected(total.error());
  return static_cast<std::uint64_t>(*total);
}

Result<std::optional<MbtilesTile>> MbtilesReader::next() {
  // A statement stepped past its end would start over.
  if (walked_) return std::optional<MbtilesTile>();
  // The statement is prepared on the first call and kept in walk_, which holds the position
  // between calls. The query has no ORDER BY, so callers cannot count on an order of tiles.
  if (!walk_) {
    auto walk = db_.cached("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles");
    if (!walk) return std::unexpected(walk.error());
    walk_.emplace(std::move(*walk));
  }
  auto row = (*walk_)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    // Remembers the end separately, because an empty walk_ alone would make the next call prepare
    // the query again and return the first tile.
    walked_ = true;
    walk_.reset();
    return std::optional<MbtilesTile>();
  }
  auto z = (*walk_)->column_int64(0);
  auto x = (*walk_)->column_int64(1);
  auto tms = (*walk_)->column_int64(2);
  if (!z || !x || !tms) return fail("a tile's address is not a number");
  // These casts keep the value only because check() has limited the zoom to kMaxZoom and the
  // column and row to that zoom.
  auto zoom = static_cast<std::uint8_t>(*z);
  // The bytes are copied into the tile's own string, as SQLite's column memory lasts only until
  // the next step. tile_row 5 at zoom 3 comes back as y 2.
  MbtilesTile tile{TileAddress{zoom, static_cast<std::uint32_t>(*x),
                               tms_row(zoom, static_cast<std::uint32_t>(*tms))},
                   std::string((*walk_)->column_bytes(3))};
  return tile;
}

}  // namespace quillmap
