// The upstream's validators of each cached tile (its ETag and Last-Modified, as
// the primary upstream sent them), for refreshes that ask "has it changed?"
// instead of downloading the tile again (revalidate_upstream).
//
// They live in meta.db in the table tile_validators, beside the tiles table and
// keyed like it, which exists only once a database has been opened with the
// key on (create_validators_table). Triggers on the tiles table keep it true
// whatever writes the rows, this service with the key off, an older version or
// the sqlite3 shell: a row deleted, inserted or stored again (fetched_at or
// file_size set, other than an expiry's fetched_at = 0) loses its validators in
// the same statement, so that validators never outlive the copy they describe.
// A store that has validators writes them after its row, in the same
// transaction (apply_write).
//
//   create_validators_table(connection);
//   auto validated = get_validated_row(connection, z, x, y);
//
// Functions take a connection the caller holds for the call and run on the
// caller's thread; errors carry SQLite's message. Not for a database without the
// table, except create_validators_table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "storage/sqlite.hpp"
#include "storage/tile_rows.hpp"

namespace quillmap {

// Opaque header values; empty means the upstream sent none.
struct TileValidators {
  std::string etag;
  std::string last_modified;

  bool empty() const { return etag.empty() && last_modified.empty(); }
  bool operator==(const TileValidators&) const = default;
};

// A tile's row with its validators, read by one statement.
struct ValidatedRow {
  TileMeta row;
  TileValidators validators;
};

// Creates the table and its triggers when missing, in one transaction.
Result<void> create_validators_table(sqlite::Connection& db);

// The tile's row and validators; nothing when the tile has no row or no
// validators.
Result<std::optional<ValidatedRow>> get_validated_row(sqlite::Connection& db, std::uint8_t z,
                                                      std::uint32_t x, std::uint32_t y);

// Sets the tile's validators (replacing any). Empty validators remove them.
Result<void> put_tile_validators(sqlite::Connection& db, std::uint8_t z, std::uint32_t x,
                                 std::uint32_t y, const TileValidators& validators);

}  // namespace quillmap
