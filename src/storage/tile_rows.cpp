/*
 * Keeps the per-tile rows of one SQLite table and answers lookups, totals and ordered listings
 * from it. Each operation borrows a prepared statement from the connection's cache, binds its
 * integers by position, steps it and copies the results out, so the statement is reset on return
 * and no caller holds a live cursor. Writes share one helper; those that report whether a row
 * matched then ask the connection for its change count. Listing a rectangle alternates two
 * queries, one finding the next occupied column and one reading that column. The connection must
 * come from open_db, which creates the table these statements name.
 */
#include "storage/tile_rows.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>

namespace quillmap {
namespace {

// WAL lets readers go on while another connection writes. With NORMAL a power cut may lose the
// latest commits but does not corrupt the database. The synchronous setting belongs to the
// connection, so it is needed at every open.
constexpr const char* kJournalBatch = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

// Runs at every open, hence IF NOT EXISTS; a table that already exists keeps its columns, whatever
// this text says. The key order (z, x, y) is what lets the range queries seek by column, and
// idx_tiles_lru gives the least recently used listing its order without a sort.
constexpr const char* kSchemaBatch =
    "CREATE TABLE IF NOT EXISTS tiles (\n"
    "            z                INTEGER NOT NULL,\n"
    "            x                INTEGER NOT NULL,\n"
    "            y                INTEGER NOT NULL,\n"
    "            fetched_at       INTEGER NOT NULL,\n"
    "            last_accessed_at INTEGER NOT NULL,\n"
    "            file_size        INTEGER NOT NULL,\n"
    "            PRIMARY KEY (z, x, y)\n"
    "        );\n"
    "        CREATE INDEX IF NOT EXISTS idx_tiles_lru\n"
    "            ON tiles (last_accessed_at ASC);\n"
    "        CREATE INDEX IF NOT EXISTS idx_tiles_fetched\n"
    "            ON tiles (fetched_at ASC);";

// The six columns stand in the order read_tile_meta reads them by position; the listing and column
// queries must keep the same order.
constexpr std::string_view kLookup =
    "SELECT z, x, y, fetched_at, last_accessed_at, file_size\n"
    "         FROM tiles WHERE z = ?1 AND x = ?2 AND y = ?3";

constexpr std::string_view kAccessUpdate =
    "UPDATE tiles SET last_accessed_at = ?1 WHERE z = ?2 AND x = ?3 AND y = ?4";

// The comparison is strict: a row at 100 raised to 100 is not matched and counts as unchanged,
// while raising it to 101 is.
constexpr std::string_view kAccessRaise =
    "UPDATE tiles SET last_accessed_at = ?1\n"
    "         WHERE z = ?2 AND x = ?3 AND y = ?4 AND last_accessed_at < ?1";

// SUM over no rows is NULL, which column_int64 does not accept; COALESCE turns it into the integer
// 0.
constexpr std::string_view kTotal = "SELECT COALESCE(SUM(file_size), 0) FROM tiles";

constexpr std::string_view kTotals = "SELECT COALESCE(SUM(file_size), 0), COUNT(*) FROM tiles";

constexpr std::string_view kListing =
    "SELECT z, x, y, fetched_at, last_accessed_at, file_size\n"
    "         FROM tiles ORDER BY last_accessed_at ASC LIMIT ?1";

constexpr std::string_view kRowWrite =
    "INSERT INTO tiles (z, x, y, fetched_at, last_accessed_at, file_size)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "         ON CONFLICT(z, x, y) DO UPDATE SET\n"
    "             fetched_at       = excluded.fetched_at,\n"
    "             last_accessed_at = excluded.last_accessed_at,\n"
    "             file_size        = excluded.file_size";

// The last two conditions detect a store made since the read: if the row was read with fetched_at
// 100 and a store has since set it to 160, nothing matches and the newer times stand.
constexpr std::string_view kRevalidate =
    "UPDATE tiles SET fetched_at = ?1, last_accessed_at = ?1\n"
    "         WHERE z = ?2 AND x = ?3 AND y = ?4 AND fetched_at = ?5 AND file_size = ?6";

constexpr std::string_view kExpire =
    "UPDATE tiles SET fetched_at = 0 WHERE z = ?1 AND x = ?2 AND y = ?3";

constexpr std::string_view kColumnRows =
    "SELECT z, x, y, fetched_at, last_accessed_at, file_size\n"
    "         FROM tiles WHERE z = ?1 AND x = ?2 AND y >= ?3 AND y <= ?4 ORDER BY y LIMIT ?5";

constexpr std::string_view kNextColumn =
    "SELECT x FROM tiles WHERE z = ?1 AND x >= ?2 AND x <= ?3 ORDER BY x LIMIT 1";

constexpr std::string_view kRowDelete = "DELETE FROM tiles WHERE z = ?1 AND x = ?2 AND y = ?3";

// NOMUTEX leaves out SQLite's own lock on the connection, so callers must serialise its use.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Runs a statement that returns no rows.
Result<void> execute(sqlite::Connection& db, std::string_view sql,
                     std::initializer_list<std::int64_t> params) {
  // The borrowed statement lives until return, when its destructor resets it. A single step runs
  // an INSERT, UPDATE or DELETE without RETURNING to its end.
  auto stmt = db.cached(sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  auto stepped = (*stmt)->step();
  if (!stepped) return std::unexpected(stepped.error());
  return ok();
}

// Appends the rows of one column at rows from..range.max_y, up to limit rows in all.
Result<void> append_column(sqlite::Connection& db, const TileRange& range, std::uint32_t x,
                           std::int64_t from, std::int64_t limit, std::vector<TileMeta>& rows) {
  // Must be above zero, since SQLite reads a negative LIMIT as no limit; both calls are made only
  // while rows holds fewer than limit.
  std::int64_t wanted = limit - static_cast<std::int64_t>(rows.size());
  auto stmt = db.cached(kColumnRows, {range.z, x, from, range.max_y, wanted});
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto has_row = (*stmt)->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return ok();
    auto row = read_tile_meta(*stmt);
    if (!row) return std::unexpected(row.error());
    rows.push_back(*row);
  }
}

// The first column from x to range.max_x that holds a row of range.z.
Result<std::optional<std::uint32_t>> next_column(sqlite::Connection& db, const TileRange& range,
                                                 std::int64_t x) {
  // Looks at x alone, so the column found may have no row between min_y and max_y; the caller then
  // simply moves on.
  auto stmt = db.cached(kNextColumn, {range.z, x, range.max_x});
  if (!stmt) return std::unexpected(stmt.error());
  auto has_row = (*stmt)->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return std::optional<std::uint32_t>{};
  auto column = (*stmt)->column_int64(0);
  if (!column) return std::unexpected(column.error());
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*column)};
}

}  // namespace

Result<TileMeta> read_tile_meta(const sqlite::CachedStatement& stmt) {
  std::int64_t values[6];
  for (int i = 0; i < 6; ++i) {
    auto value = stmt->column_int64(i);
    if (!value) return std::unexpected(value.error());
    values[i] = *value;
  }
  // Narrows z, x and y back to the widths write_tile_row takes them in.
  return TileMeta{static_cast<std::uint8_t>(values[0]),
                  static_cast<std::uint32_t>(values[1]),
                  static_cast<std::uint32_t>(values[2]),
                  values[3],
                  values[4],
                  values[5]};
}

Result<sqlite::Connection> open_db(const std::string& path) {
  // A bare file name such as "meta.db" has an empty parent, so there is no directory to create.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return os_error(ec);
  }
  auto db = sqlite::Connection::open(path, kOpenFlags);
  if (!db) return db;
  // Set before the batches, so that they too can wait up to five seconds for another connection's
  // lock.
  db->busy_timeout(5000);
  if (auto done = db->execute_batch(kJournalBatch); !done) return std::unexpected(done.error());
  if (auto done = db->execute_batch(kSchemaBatch); !done) return std::unexpected(done.error());
  return db;
}

Result<std::optional<TileMeta>> get_tile_meta(sqlite::Connection& db, std::uint8_t z,
                                              std::uint32_t x, std::uint32_t y) {
  auto stmt = db.cached(kLookup, {z, x, y});
  if (!stmt) return std::unexpected(stmt.error());
  auto has_row = (*stmt)->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return std::optional<TileMeta>{};
  auto row = read_tile_meta(*stmt);
  if (!row) return std::unexpected(row.error());
  return std::optional<TileMeta>{*row};
}

// Writes now even when the row holds a later time, unlike raise_accessed.
Result<void> touch_accessed(sqlite::Connection& db, std::uint8_t z, std::uint32_t x,
                            std::uint32_t y, std::int64_t now) {
  return execute(db, kAccessUpdate, {now, z, x, y});
}

Result<bool> raise_accessed(sqlite::Connection& db, std::uint8_t z, std::uint32_t x,
                            std::uint32_t y, std::int64_t second) {
  if (auto done = execute(db, kAccessRaise, {second, z, x, y}); !done) {
    return std::unexpected(done.error());
  }
  // The count is that of the connection's last completed write, so it must be read before another
  // one runs on it.
  return sqlite3_changes(db.handle()) > 0;
}

Result<std::int64_t> total_cache_bytes(sqlite::Connection& db) {
  auto stmt = db.cached(kTotal, {});
  if (!stmt) return std::unexpected(stmt.error());
  auto has_row = (*stmt)->step();
  if (!has_row) return std::unexpected(has_row.error());
  // An aggregate without GROUP BY gives one row even for an empty table, so the usual 0 comes from
  // the query, not from here.
  if (!*has_row) return 0;
  return (*stmt)->column_int64(0);
}

Result<LayerTotals> layer_totals(sqlite::Connection& db) {
  auto stmt = db.cached(kTotals, {});
  if (!stmt) return std::unexpected(stmt.error());
  auto has_row = (*stmt)->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return LayerTotals{};
  auto bytes = (*stmt)->column_int64(0);
  if (!bytes) return std::unexpected(bytes.error());
  auto tiles = (*stmt)->column_int64(1);
  if (!tiles) return std::unexpected(tiles.error());
  return LayerTotals{*bytes, *tiles};
}

// The rows are collected before returning, so the caller may delete them from the table while
// walking the result. A negative limit lists the whole table.
Result<std::vector<TileMeta>> list_lru_candidates(sqlite::Connection& db, std::int64_t limit) {
  auto stmt = db.cached(kListing, {limit});
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<TileMeta> rows;
  for (;;) {
    auto has_row = (*stmt)->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return rows;
    auto row = read_tile_meta(*stmt);
    if (!row) return std::unexpected(row.error());
    rows.push_back(*row);
  }
}

Result<void> write_tile_row(sqlite::Connection& db, std::uint8_t z, std::uint32_t x,
                            std::uint32_t y, std::int64_t now, std::int64_t file_size) {
  return execute(db, kRowWrite, {z, x, y, now, now, file_size});
}

Result<void> delete_tile_row(sqlite::Connection& db, std::uint8_t z, std::uint32_t x,
                             std::uint32_t y) {
  return execute(db, kRowDelete, {z, x, y});
}

Result<bool> revalidate_tile_row(sqlite::Connection& db, std::uint8_t z, std::uint32_t x,
                                 std::uint32_t y, std::int64_t now, std::int64_t read_fetched_at,
                                 std::int64_t file_size) {
  // The single ?1 sets both times, so now is bound once, unlike in write_tile_row.
  if (auto done = execute(db, kRevalidate, {now, z, x, y, read_fetched_at, file_size}); !done) {
    return std::unexpected(done.error());
  }
  return sqlite3_changes(db.handle()) > 0;
}

// Leaves last_accessed_at alone, so the tile keeps its place in the eviction order. A row already
// at 0 still counts as changed, because SQLite counts matched rows. A revalidation that read an
// earlier non-zero fetched_at no longer matches afterwards.
Result<bool> expire_tile_row(sqlite::Connection& db, std::uint8_t z, std::uint32_t x,
                             std::uint32_t y) {
  if (auto done = execute(db, kExpire, {z, x, y}); !done) return std::unexpected(done.error());
  return sqlite3_changes(db.handle()) > 0;
}

// With rows (2,5), (2,6) and (7,5), columns 0..9, rows 5..6 and limit 2, the first call finds
// column 2 and fills up there. The next, after (2,6), asks column 2 from row 7 and gets nothing,
// then seeks from column 3, finds 7 and returns (7,5).
Result<std::vector<TileMeta>> list_rows_in_range(sqlite::Connection& db, const TileRange& range,
                                                 std::optional<RowKey> after, std::int64_t limit) {
  std::vector<TileMeta> rows;
  if (limit <= 0) return rows;
  std::int64_t x = range.min_x;
  if (after) {
    // Finishes the column where the last listing stopped. Widening before adding 1 keeps a y of
    // 4294967295 from wrapping to 0, which would list the column again.
    std::int64_t from = std::max<std::int64_t>(std::int64_t{after->y} + 1, range.min_y);
    if (auto done = append_column(db, range, after->x, from, limit, rows); !done) {
      return std::unexpected(done.error());
    }
    x = std::int64_t{after->x} + 1;
  }
  // x is 64-bit so that it can pass a max_x of 4294967295 and end the loop.
  while (static_cast<std::int64_t>(rows.size()) < limit && x <= range.max_x) {
    auto column = next_column(db, range, x);
    if (!column) return std::unexpected(column.error());
    if (!*column) break;
    if (auto done = append_column(db, range, **column, range.min_y, limit, rows); !done) {
      return std::unexpected(done.error());
    }
    x = std::int64_t{**column} + 1;
  }
  return rows;
}

}  // namespace quillmap
