/*
 * Runs one SQL statement through the SQLite C API and copies each row out as strings. Failures
 * come back as an error holding SQLite's message and the statement, and rows read before a failing
 * step are dropped.
 */
#include "support/sqlite_rows.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace quillmap::test {

Result<SqlRows> query_rows(sqlite3* db, std::string_view sql, std::string_view null_text) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a null byte.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return fail(fmt::format("{} in {}", sqlite3_errmsg(db), sql));
  }
  SqlRows rows;
  if (stmt == nullptr) return rows;  // no statement in sql
  int rc = SQLITE_DONE;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // The type is asked before the value is fetched, since a conversion by sqlite3_column_blob
      // would leave it undefined.
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row.emplace_back(null_text);
        continue;
      }
      // An empty blob has no pointer.
      const void* data = sqlite3_column_blob(stmt, i);
      row.emplace_back(data != nullptr ? static_cast<const char*>(data) : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
  }
  // The message is copied before sqlite3_finalize, which may replace the connection's last error.
  std::string error = rc == SQLITE_DONE ? "" : fmt::format("{} in {}", sqlite3_errmsg(db), sql);
  sqlite3_finalize(stmt);
  if (!error.empty()) return fail(std::move(error));
  return rows;
}

}  // namespace quillmap::test
