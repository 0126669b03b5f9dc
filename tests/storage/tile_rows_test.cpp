/*
 * Checks the functions that read and write tile rows, against a real SQLite file in a temporary
 * directory. A DbTest case gets its own database through SetUp and passes the connection in db_ to
 * those functions, while raw() and query_text() go past them with plain SQL to plant rows or see
 * what is stored. A row lookup answers on two levels: the outer result says whether the query
 * worked, the inner optional whether there is a row.
 */
#include "storage/tile_rows.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "support/sqlite_rows.hpp"
#include "support/temp_files.hpp"

namespace quillmap {
namespace {

class DbTest : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so the bodies can dereference db_
  // without a check of their own.
  void SetUp() override {
    auto opened = open_db(db_path());
    ASSERT_TRUE(opened) << opened.error().message;
    db_.emplace(std::move(*opened));
  }

  // Neither "a" nor "b" exists beforehand, so open_db has to create both levels.
  std::string db_path() const { return (dir_.path() / "a" / "b" / "meta.db").string(); }

  // Runs SQL directly, for setting up rows the API would never write.
  void raw(const char* sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db_->handle(), sql, nullptr, nullptr, &message), SQLITE_OK) << message;
  }

  // The first column of every row, joined by commas.
  std::string query_text(const char* sql) {
    Result<test::SqlRows> rows = test::query_rows(db_->handle(), sql);
    EXPECT_TRUE(rows) << rows.error().message;
    std::string out;
    // EXPECT_TRUE above does not stop the function, so a failed query falls back to no rows and
    // gives an empty text.
    for (const auto& row : rows.value_or(test::SqlRows{})) {
      if (!out.empty()) out += ",";
      out += row.at(0);
    }
    return out;
  }

  // Declared before db_ and so destroyed after it: the connection closes before the directory
  // object goes.
  test::TempDir dir_;
  std::optional<sqlite::Connection> db_;
};

TEST_F(DbTest, OpenCreatesDirectoriesSchemaAndWal) {
  EXPECT_TRUE(std::filesystem::exists(db_path()));
  EXPECT_EQ(query_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(
      query_text("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
      "idx_tiles_fetched,idx_tiles_lru,tiles");
}

TEST_F(DbTest, ReopeningKeepsRowsAndSchema) {
  ASSERT_TRUE(write_tile_row(*db_, 1, 2, 3, 100, 10));
  // Closes the first connection, so the row found below must come from the file.
  db_.reset();
  auto reopened = open_db(db_path());
  ASSERT_TRUE(reopened);
  auto meta = get_tile_meta(*reopened, 1, 2, 3);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->file_size, 10);
}

TEST_F(DbTest, LookupOfMissingTileIsNothing) {
  auto meta = get_tile_meta(*db_, 0, 0, 0);
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->has_value());
}

TEST_F(DbTest, RowWriteUpsertsOneRowWithEqualTimes) {
  // The largest 32-bit column, which would turn into -1 if it passed through a signed 32-bit
  // integer.
  ASSERT_TRUE(write_tile_row(*db_, 19, 4294967295u, 7, 100, 10));
  ASSERT_TRUE(write_tile_row(*db_, 19, 4294967295u, 7, 200, 20));
  auto meta = get_tile_meta(*db_, 19, 4294967295u, 7);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->z, 19);
  EXPECT_EQ((*meta)->x, 4294967295u);
  EXPECT_EQ((*meta)->fetched_at, 200);
  EXPECT_EQ((*meta)->last_accessed_at, 200);
  EXPECT_EQ((*meta)->file_size, 20);
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM tiles"), "1");
}

TEST_F(DbTest, TouchUpdatesOnlyExistingRows) {
  ASSERT_TRUE(write_tile_row(*db_, 1, 1, 1, 100, 5));
  ASSERT_TRUE(touch_accessed(*db_, 1, 1, 1, 150));
  // Touching a tile without a row succeeds but must not insert one, as the count below shows.
  ASSERT_TRUE(touch_accessed(*db_, 2, 2, 2, 150));
  auto meta = get_tile_meta(*db_, 1, 1, 1);
  EXPECT_EQ((*meta)->fetched_at, 100);
  EXPECT_EQ((*meta)->last_accessed_at, 150);
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM tiles"), "1");
}

TEST_F(DbTest, TotalAndLruListing) {
  auto empty_total = total_cache_bytes(*db_);
  ASSERT_TRUE(empty_total);
  EXPECT_EQ(*empty_total, 0);

  // Access times 300, 100, 200 in both insertion and key order, so only sorting by time gives 100,
  // 200, 300.
  ASSERT_TRUE(write_tile_row(*db_, 1, 0, 0, 300, 10));
  ASSERT_TRUE(write_tile_row(*db_, 1, 0, 1, 100, 20));
  ASSERT_TRUE(write_tile_row(*db_, 1, 1, 0, 200, 30));
  EXPECT_EQ(*total_cache_bytes(*db_), 60);

  EXPECT_TRUE(list_lru_candidates(*db_, 0)->empty());
  auto all = list_lru_candidates(*db_, 10);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].last_accessed_at, 100);
  EXPECT_EQ((*all)[1].last_accessed_at, 200);
  EXPECT_EQ((*all)[2].last_accessed_at, 300);
  EXPECT_EQ(list_lru_candidates(*db_, 2)->size(), 2u);
}

TEST_F(DbTest, DeleteRemovesRowAndMissingRowIsFine) {
  ASSERT_TRUE(write_tile_row(*db_, 1, 0, 0, 300, 10));
  ASSERT_TRUE(delete_tile_row(*db_, 1, 0, 0));
  ASSERT_TRUE(delete_tile_row(*db_, 1, 0, 0));
  EXPECT_FALSE(get_tile_meta(*db_, 1, 0, 0)->has_value());
}

TEST_F(DbTest, NonIntegerValuesFailWithATypeError) {
  // SQLite keeps text that is no number as text even in an integer column. Columns count from
  // zero, hence index 3 for the fourth value.
  raw("INSERT INTO tiles VALUES (1, 2, 3, 'yesterday', 5, 6)");
  auto meta = get_tile_meta(*db_, 1, 2, 3);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message, "Invalid column type Text at index: 3, name: fetched_at");
  auto listing = list_lru_candidates(*db_, 10);
  ASSERT_FALSE(listing);
  // 6.5 has no exact integer form, so it is stored as a real and the lookup must refuse it, not
  // round it.
  raw("DELETE FROM tiles; INSERT INTO tiles VALUES (1, 2, 3, 4, 5, 6.5)");
  EXPECT_FALSE(get_tile_meta(*db_, 1, 2, 3));
}

TEST_F(DbTest, SqliteErrorsCarryItsMessage) {
  raw("DROP TABLE tiles");
  auto meta = get_tile_meta(*db_, 1, 2, 3);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message, "no such table: tiles");
  EXPECT_EQ(meta.error().kind, ErrorKind::Other);
}

TEST_F(DbTest, ALockHeldElsewhereIsABusyError) {
  auto other = open_db(db_path());
  ASSERT_TRUE(other);
  // IMMEDIATE takes the write lock at once, without a write having to follow.
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
  // With no waiting time the write fails at once instead of retrying while the lock is held.
  db_->busy_timeout(0);
  auto written = write_tile_row(*db_, 1, 2, 3, 100, 10);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "database is locked");
  EXPECT_EQ(written.error().kind, ErrorKind::Busy);
  ASSERT_TRUE(other->execute_batch("ROLLBACK"));
  EXPECT_TRUE(write_tile_row(*db_, 1, 2, 3, 100, 10));
}

TEST_F(DbTest, RangeListingPagesInKeyOrderWithinTheRectangleOnly) {
  // Zoom 4: a 5 x 5 block at columns 3-7, rows 3-7, and the same block at zoom 5.
  raw("BEGIN");
  // One transaction turns 50 writes into one commit. The size x * y ties each row to its key for
  // the check below.
  for (std::uint8_t z : {4, 5}) {
    for (std::uint32_t x = 3; x <= 7; ++x) {
      for (std::uint32_t y = 3; y <= 7; ++y) ASSERT_TRUE(write_tile_row(*db_, z, x, y, 1, x * y));
    }
  }
  raw("COMMIT");
  const TileRange range{4, 4, 9, 2, 5};  // columns 4-9, rows 2-5: 4 columns x 3 rows cached
  // Limits 1, 2 and 12 divide the 12 rows evenly, so a last, empty page ends the listing; 5 ends
  // on a short page (5, 5, 2). Limit 1 needs the most calls, 13, which the cap of 20 allows, while
  // a listing that never advances still stops.
  for (std::int64_t limit : {1, 2, 5, 12, 100}) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    std::optional<RowKey> after;
    for (int calls = 0; calls < 20; ++calls) {
      auto rows = list_rows_in_range(*db_, range, after, limit);
      ASSERT_TRUE(rows) << rows.error().message;
      ASSERT_LE(static_cast<std::int64_t>(rows->size()), limit);
      for (const TileMeta& row : *rows) {
        EXPECT_EQ(row.z, 4);
        EXPECT_EQ(row.file_size, row.x * row.y);
        seen.emplace_back(row.x, row.y);
      }
      if (static_cast<std::int64_t>(rows->size()) < limit) break;
      // The next page starts strictly after this key, by column and then row: after (4, 5) comes
      // (5, 3). Including the key again would repeat a row in `seen`.
      after = RowKey{rows->back().x, rows->back().y};
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (std::uint32_t x = 4; x <= 7; ++x) {
      for (std::uint32_t y = 3; y <= 5; ++y) expected.emplace_back(x, y);
    }
    EXPECT_EQ(seen, expected) << "limit " << limit;
  }
  auto none = list_rows_in_range(*db_, TileRange{4, 8, 15, 0, 15}, std::nullopt, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(DbTest, ExpireZeroesFetchedAtOnlyAndSaysWhetherTheRowExists) {
  ASSERT_TRUE(write_tile_row(*db_, 3, 1, 2, 1000, 42));
  auto expired = expire_tile_row(*db_, 3, 1, 2);
  ASSERT_TRUE(expired);
  EXPECT_TRUE(*expired);
  auto row = get_tile_meta(*db_, 3, 1, 2);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->fetched_at, 0);
  EXPECT_EQ((*row)->last_accessed_at, 1000);
  EXPECT_EQ((*row)->file_size, 42);
  // A missing row is not an error: the call succeeds and answers false.
  auto missing = expire_tile_row(*db_, 3, 1, 3);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(OpenDb, FailsOnUncreatableDirectoryAndNonDatabase) {
  test::TempDir dir;
  // A regular file stands where a directory is needed, so creating the path fails before SQLite is
  // involved.
  test::write_file(dir.path() / "file", "x");
  auto under_file = open_db((dir.path() / "file" / "meta.db").string());
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, "Not a directory (os error 20)");
  EXPECT_EQ(under_file.error().kind, ErrorKind::Io);

  // SQLite looks at a file's header only when a statement first needs it, so this shows that
  // open_db itself gets that far.
  test::write_file(dir.path() / "junk.db", std::string(4096, 'j'));
  auto junk = open_db((dir.path() / "junk.db").string());
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message, "file is not a database");

  // The explicit length keeps the zero byte inside the string; as a C string the name would end at
  // "bad".
  EXPECT_FALSE(open_db(std::string("bad\0name", 8)));
}

TEST(Clock, SecondsSince1970WithFractionDroppedAndZeroBefore) {
  using namespace std::chrono;
  // 1999 ms is 1 s, not rounded up to 2, and a time before 1970 gives 0 instead of a negative
  // number.
  EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(1999))), 1);
  EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(-5))), 0);
  EXPECT_GT(unix_now(), 1700000000);
}

}  // namespace
}  // namespace quillmap
