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

// PRAGMA integrity_check's verdict ("ok" when sound) and every row of the tiles
// table, or the error met on the way.
std::string read_rows(const std::filesystem::path& db_path, std::vector<Row>& rows) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string verdict;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  verdict = sqlite3_step(stmt) == SQLITE_ROW
                ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                : std::string("no answer: ") + sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  if (verdict == "ok") {
    stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT z, x, y, file_size FROM tiles", -1, &stmt, nullptr) !=
        SQLITE_OK) {
      verdict = std::string("listing: ") + sqlite3_errmsg(db);
    }
    int rc = SQLITE_DONE;
    while (stmt != nullptr && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      rows.push_back(Row{static_cast<std::uint8_t>(sqlite3_column_int(stmt, 0)),
                         static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 1)),
                         static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 2)),
                         sqlite3_column_int64(stmt, 3)});
    }
    if (stmt != nullptr && rc != SQLITE_DONE)
      verdict = std::string("listing: ") + sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return verdict;
}

}  // namespace

CacheAudit audit_layer(
    const std::filesystem::path& layer_dir,
    const std::function<std::string(std::uint8_t z, std::uint32_t x, std::uint32_t y)>& expected) {
  CacheAudit audit;
  std::vector<Row> rows;
  std::string verdict = read_rows(layer_dir / "meta.db", rows);
  if (verdict != "ok") {
    audit.problems.push_back("integrity_check: " + verdict);
    return audit;
  }
  audit.rows = rows.size();
  for (const Row& row : rows) {
    auto path = layer_dir / std::to_string(row.z) / std::to_string(row.x) /
                (std::to_string(row.y) + ".png");
    std::string name = path.lexically_relative(layer_dir).string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      audit.problems.push_back("row without file: " + name);
      continue;
    }
    std::string content = read_file(path);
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
