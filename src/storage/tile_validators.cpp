/*
 * Keeps each tile's validators in a table beside tiles, with triggers that delete them when the
 * tile's row changes. Because those triggers fire on the row's own write, a caller must write the
 * tiles row first and call put_tile_validators after it; in the other order the new validators
 * would be deleted at once. apply_write keeps this order for Store and Revalidated.
 */
#include "storage/tile_validators.hpp"

namespace quillmap {
namespace {

// Every trigger's condition lets an expiry (fetched_at = 0, same size) keep the
// validators: the copy is unchanged, only its age.
constexpr const char* kSchemaBatch =
    "BEGIN IMMEDIATE;\n"
    "CREATE TABLE IF NOT EXISTS tile_validators (\n"
    "    z             INTEGER NOT NULL,\n"
    "    x             INTEGER NOT NULL,\n"
    "    y             INTEGER NOT NULL,\n"
    "    etag          TEXT,\n"
    "    last_modified TEXT,\n"
    "    PRIMARY KEY (z, x, y)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TRIGGER IF NOT EXISTS tile_validators_row_deleted AFTER DELETE ON tiles BEGIN\n"
    "    DELETE FROM tile_validators WHERE z = old.z AND x = old.x AND y = old.y;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS tile_validators_row_inserted AFTER INSERT ON tiles BEGIN\n"
    "    DELETE FROM tile_validators WHERE z = new.z AND x = new.x AND y = new.y;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS tile_validators_row_stored\n"
    "    AFTER UPDATE OF fetched_at, file_size ON tiles\n"
    "    WHEN new.fetched_at <> 0 OR new.file_size <> old.file_size BEGIN\n"
    "    DELETE FROM tile_validators WHERE z = old.z AND x = old.x AND y = old.y;\n"
    "END;\n"
    "COMMIT;";

// The inner join gives no row when either table lacks the tile. Column order matters: etag and
// last_modified are read by position, as columns 6 and 7 counted from 0.
constexpr std::string_view kValidatedLookup =
    "SELECT t.z, t.x, t.y, t.fetched_at, t.last_accessed_at, t.file_size,\n"
    "       v.etag, v.last_modified\n"
    "  FROM tiles t JOIN tile_validators v ON v.z = t.z AND v.x = t.x AND v.y = t.y\n"
    " WHERE t.z = ?1 AND t.x = ?2 AND t.y = ?3";

// A conflict overwrites both columns, so an old last_modified never stays beside a newer etag.
constexpr std::string_view kPut =
    "INSERT INTO tile_validators (z, x, y, etag, last_modified) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "    ON CONFLICT(z, x, y) DO UPDATE SET\n"
    "        etag = excluded.etag, last_modified = excluded.last_modified";

constexpr std::string_view kDelete =
    "DELETE FROM tile_validators WHERE z = ?1 AND x = ?2 AND y = ?3";

}  // namespace

// Call it outside a transaction: BEGIN fails inside one, and the ROLLBACK would then end the
// caller's.
Result<void> create_validators_table(sqlite::Connection& db) {
  Result<void> done = db.execute_batch(kSchemaBatch);
  // A statement failing after BEGIN leaves the transaction open on the connection. The rollback's
  // own result is dropped so that the caller gets the first error.
  if (!done) (void)db.execute_batch("ROLLBACK");
  return done;
}

Result<std::optional<ValidatedRow>> get_validated_row(sqlite::Connection& db, std::uint8_t z,
                                                      std::uint32_t x, std::uint32_t y) {
  auto stmt = db.cached(kValidatedLookup, {z, x, y});
  if (!stmt) return std::unexpected(stmt.error());
  auto has_row = (*stmt)->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return std::optional<ValidatedRow>{};
  auto row = read_tile_meta(*stmt);
  if (!row) return std::unexpected(row.error());
  ValidatedRow validated{*row, TileValidators{(*stmt)->column_text(6), (*stmt)->column_text(7)}};
  // A stored row with both values empty counts as having no validators.
  if (validated.validators.empty()) return std::optional<ValidatedRow>{};
  return std::optional<ValidatedRow>{std::move(validated)};
}

Result<void> put_tile_validators(sqlite::Connection& db, std::uint8_t z, std::uint32_t x,
                                 std::uint32_t y, const TileValidators& validators) {
  // Both statements number the key ?1 to ?3; only kPut has parameters 4 and 5, hence the guarded
  // binds. One non-empty value is enough to choose kPut.
  auto stmt = db.cached(validators.empty() ? kDelete : kPut, {z, x, y});
  if (!stmt) return std::unexpected(stmt.error());
  if (!validators.empty()) {
    if (auto bound = (*stmt)->bind_text(4, validators.etag); !bound) return bound;
    if (auto bound = (*stmt)->bind_text(5, validators.last_modified); !bound) return bound;
  }
  // Deleting an absent row also succeeds.
  auto stepped = (*stmt)->step();
  if (!stepped) return std::unexpected(stepped.error());
  return ok();
}

}  // namespace quillmap
