/*
 * Cross-checks a tile cache's SQLite index against the files on disk, gathering the disagreements
 * instead of stopping at the first bad tile. audit_layer takes an integrity verdict, copies the
 * table into memory through read_rows, closes the database and only then compares the copied rows
 * with their files. A database that cannot be opened or listed ends the audit early, with the
 * reason among the problems.
 */
#include "support/cache_audit.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "support/temp_files.hpp"

namespace quillmap::test {
namespace {

struct Row {
  std::uint8_t z;
  std::uint32_t x;
  std::uint32_t y;
  std::int64_t file_size;
};

// PRAGMA integrity_check's verdict: "ok" when the database is sound.
std::string integrity_check(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  // The column text belongs to the statement, so it is copied into verdict before finalize frees
  // it. If prepare failed, stmt is null, the step yields no row and the error text is used.
  std::string verdict = sqlite3_step(stmt) == SQLITE_ROW
                            ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                            : std::string("no answer: ") + sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return verdict;
}

// Every row of the tiles table; the error when it cannot be listed or a value is
// not an integer (the service only ever writes integers there).
std::string read_rows(sqlite3* db, std::vector<Row>& rows) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT z, x, y, file_size FROM tiles", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    return sqlite3_errmsg(db);
  }
  std::string error;
  int rc = SQLITE_DONE;
  while (error.empty() && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int column = 0; column < 4 && error.empty(); ++column) {
      if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) {
        error = fmt::format("non-integer {} in row {}", sqlite3_column_name(stmt, column),
                            rows.size() + 1);
      }
    }
    // A row with a non-integer value is still added, but error then ends the loop and audit_layer
    // discards the list.
    rows.push_back(Row{static_cast<std::uint8_t>(sqlite3_column_int(stmt, 0)),
                       static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 1)),
                       static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 2)),
                       sqlite3_column_int64(stmt, 3)});
  }
  // Any code but SQLITE_DONE means the step failed partway and the list is incomplete.
  if (error.empty() && rc != SQLITE_DONE) error = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return error;
}

}  // namespace

CacheAudit audit_layer(
    const std::filesystem::path& layer_dir,
    const std::function<std::string(std::uint8_t z, std::uint32_t x, std::uint32_t y)>& expected) {
  CacheAudit audit;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((layer_dir / "meta.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    // A failed open can still hand back a handle, which holds the message and has to be closed.
    audit.problems.push_back(std::string("open: ") + sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    return audit;
  }
  std::string integrity = integrity_check(db);
  if (integrity != "ok") audit.problems.push_back("integrity_check: " + integrity);
  std::vector<Row> rows;
  std::string listing = read_rows(db, rows);
  sqlite3_close_v2(db);
  if (!listing.empty()) {
    audit.problems.push_back("listing: " + listing);
    return audit;
  }
  audit.rows = rows.size();
  for (const Row& row : rows) {
    // z is widened to int by to_string, so z 3, x 4, y 5 gives 3/4/5.png.
    auto path = layer_dir / std::to_string(row.z) / std::to_string(row.x) /
                (std::to_string(row.y) + ".png");
    std::string name = path.lexically_relative(layer_dir).string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      audit.problems.push_back("row without file: " + name);
      continue;
    }
    std::string content = read_file(path);
    // A row adds at most one problem: the bytes are compared, and expected called, only when the
    // size matches.
    if (static_cast<std::int64_t>(content.size()) != row.file_size) {
      audit.problems.push_back(
          fmt::format("{}: {} bytes, row says {}", name, content.size(), row.file_size));
    } else if (content != expected(row.z, row.x, row.y)) {
      audit.problems.push_back(name + ": bytes differ from the upstream's");
    }
  }
  for (auto& entry : std::filesystem::recursive_directory_iterator(layer_dir)) {
    if (entry.path().extension() == ".tmp") ++audit.temporary_files;
  }
  return audit;
}

}  // namespace quillmap::test
