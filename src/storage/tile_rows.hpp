// A layer's tile metadata database ("meta.db"): one row per cached tile with when
// it was stored, when it was last used and how many bytes its file holds.
//
// Every function takes the layer's open connection, which the caller holds
// locked for the whole call, and runs synchronously on the caller's thread.
// Errors carry SQLite's message unchanged; a missing row is never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "storage/layer_totals.hpp"
#include "storage/sqlite.hpp"
#include "storage/tile_range.hpp"

namespace quillmap {

struct TileMeta {
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::int64_t fetched_at = 0;        // seconds since 1970, when last stored
  std::int64_t last_accessed_at = 0;  // when last stored or served fresh
  std::int64_t file_size = 0;         // bytes written to the tile's file
};

// Opens (creating if needed) the database at path, creating its directory first,
// in WAL mode with the tiles table and its indexes.
Result<sqlite::Connection> open_db(const std::string& path);

Result<std::optional<TileMeta>> get_tile_meta(sqlite::Connection& db, std::uint8_t z,
                                              std::uint32_t x, std::uint32_t y);

// Sets last_accessed_at to now; a tile without a row is left alone.
Result<void> touch_accessed(sqlite::Connection& db, std::uint8_t z, std::uint32_t x,
                            std::uint32_t y, std::int64_t now = unix_now());

// Sets last_accessed_at to second where the row holds an earlier time: a time
// written later (a store) is never lowered, and a tile without a row is left
// alone. True when the row changed.
Result<bool> raise_accessed(sqlite::Connection& db, std::uint8_t z, std::uint32_t x,
                            std::uint32_t y, std::int64_t second);

// Sum of file_size over all rows; 0 for an empty table.
Result<std::int64_t> total_cache_bytes(sqlite::Connection& db);

// The sum of file_size and the number of rows, in one scan.
Result<LayerTotals> layer_totals(sqlite::Connection& db);

// At most limit rows, least recently accessed first.
Result<std::vector<TileMeta>> list_lru_candidates(sqlite::Connection& db, std::int64_t limit);

// Inserts the tile's row or overwrites its times and size; both times are now.
Result<void> write_tile_row(sqlite::Connection& db, std::uint8_t z, std::uint32_t x,
                            std::uint32_t y, std::int64_t now, std::int64_t file_size);

// The row at a statement's current result row, whose first six columns are
// z, x, y, fetched_at, last_accessed_at and file_size, as the tiles table has them.
Result<TileMeta> read_tile_meta(const sqlite::CachedStatement& stmt);

// Sets both times to now where the row still holds fetched_at = read_fetched_at
// and file_size, that is, the copy that was read; true when it did.
Result<bool> revalidate_tile_row(sqlite::Connection& db, std::uint8_t z, std::uint32_t x,
                                 std::uint32_t y, std::int64_t now, std::int64_t read_fetched_at,
                                 std::int64_t file_size);

// Sets fetched_at to 0, so that the row is stale for any TTL and the next
// request asks the upstream; true when the tile has a row.
Result<bool> expire_tile_row(sqlite::Connection& db, std::uint8_t z, std::uint32_t x,
                             std::uint32_t y);

// Where a listing in key order stopped: the last row it gave.
struct RowKey {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// At most limit rows of range.z inside the range, in key order (column, then
// row), from the first after `after` (from the start without it). Seeks column
// by column through the primary key, so it costs the rows found and one
// lookup per column that holds any, never the size of the range.
Result<std::vector<TileMeta>> list_rows_in_range(sqlite::Connection& db, const TileRange& range,
                                                 std::optional<RowKey> after, std::int64_t limit);

// Removes the tile's row, if any.
Result<void> delete_tile_row(sqlite::Connection& db, std::uint8_t z, std::uint32_t x,
                             std::uint32_t y);

}  // namespace quillmap
