// The upstream validators kept beside the tiles table: present only once a
// database is opened with them, and never outliving the copy they describe,
// whatever changes the row (this service with or without them, another program).
#include "storage/tile_validators.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "storage/layer_database.hpp"
#include "support/run_coro.hpp"
#include "support/sqlite_rows.hpp"
#include "support/temp_files.hpp"

namespace quillmap {
namespace {

using test::run_coro;

// Checks that the validators stored with a tile row vanish or change together with that row,
// whoever writes it. Changes go through a LayerDatabase, or through a plain connection that stands
// for another program. Results are then mostly read back over a fresh connection, so a test sees
// what is in the database file and not just what the service holds in memory. The first test
// follows one file through openings without, with and again without validators. The second runs a
// table of row changes, and the third compares the cached row, the committed row and the totals
// after revalidations.
std::shared_ptr<const TileValidators> validators(std::string etag, std::string last_modified) {
  return std::make_shared<const TileValidators>(
      TileValidators{std::move(etag), std::move(last_modified)});
}

const auto kFirst = validators("\"v1\"", "Mon, 04 Jan 2027 10:00:00 GMT");
// Differs from kFirst in both fields, so a comparison shows which of the two a row ended up with.
const auto kSecond = validators("W/\"v2\"", "");

class TileValidatorsTest : public ::testing::Test {
 protected:
  std::string path() const { return (dir_.path() / "meta.db").string(); }

  // An empty path means the fixture's own meta.db, so successive calls in one test reopen the same
  // file.
  std::shared_ptr<LayerDatabase> open(bool with_validators, const std::string& at = {}) {
    auto db =
        LayerDatabase::open(at.empty() ? path() : at, 2, pool_.get_executor(), 64, with_validators);
    EXPECT_TRUE(db) << db.error().message;
    return *db;
  }

  // The coroutine has finished when this returns, so a test can read the row back at once. A
  // failed ASSERT leaves only this helper; the test itself goes on.
  void write(LayerDatabase& db, TileWrite change) {
    Result<void> done = run_coro(db.write(std::move(change)));
    ASSERT_TRUE(done) << done.error().message;
  }

  // Every schema object with its SQL, as another program sees them.
  static std::string schema(const std::string& at) {
    // Sorting by name gives two databases with the same objects the same text, whatever order the
    // objects were created in.
    auto db = open_db(at);
    Result<test::SqlRows> rows = test::query_rows(
        db->handle(), "SELECT type, name, sql FROM sqlite_master ORDER BY name", "-");
    EXPECT_TRUE(rows) << rows.error().message;
    std::string out;
    for (const auto& row : rows.value_or(test::SqlRows{})) {
      out += fmt::format("{} {} {}\n", row[0], row[1], row[2]);
    }
    return out;
  }

  // Runs SQL as another program would.
  void outside(const std::string& sql) {
    // Goes around LayerDatabase altogether, so only what the database file itself holds, such as
    // its triggers, can react to the statement.
    auto db = open_db(path());
    ASSERT_TRUE(db->execute_batch(sql.c_str())) << sql;
  }

  // Gives nothing both when the row is gone and when it is there without validators; committed_row
  // tells these two apart.
  std::optional<TileValidators> committed_validators(std::uint32_t x) {
    auto db = open_db(path());
    auto validated = get_validated_row(*db, 1, x, 0);
    EXPECT_TRUE(validated);
    if (!*validated) return std::nullopt;
    return (*validated)->validators;
  }

  std::optional<TileMeta> committed_row(std::uint32_t x) {
    auto db = open_db(path());
    return *get_tile_meta(*db, 1, x, 0);
  }

  // Declared before the pool, so destroyed after it: the pool's threads are joined before the
  // directory is removed.
  test::TempDir dir_;
  boost::asio::thread_pool pool_{2};
};

TEST_F(TileValidatorsTest, TheTableExistsOnlyOnceADatabaseIsOpenedWithIt) {
  const std::string plain = (dir_.path() / "plain.db").string();
  // A second file made by open_db alone, as the reference for the schema without validators.
  ASSERT_TRUE(open_db(plain));
  {
    auto db = open(false);
    write(*db, TileWrite::store(1, 0, 0, 100, 10));
    ASSERT_TRUE(db->close());
  }
  const std::string before = schema(path());
  EXPECT_EQ(before, schema(plain));  // the key off leaves the schema as it always was
  EXPECT_EQ(before.find("tile_validators"), std::string::npos);

  {
    auto db = open(true);  // a database made before the table: it gains it
    EXPECT_EQ((*db->lookup(1, 0, 0))->file_size, 10);
    // The row stored before the table existed is still found, but has no validators to offer.
    EXPECT_FALSE(*db->lookup_validated(1, 0, 0));
    write(*db, TileWrite::store(1, 1, 0, 100, 4, kFirst));
    auto validated = *db->lookup_validated(1, 1, 0);
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated->validators, *kFirst);
    EXPECT_EQ(validated->row.fetched_at, 100);
    EXPECT_EQ(validated->row.file_size, 4);
    ASSERT_TRUE(db->close());
  }
  const std::string with = schema(path());
  // Each name carries its object type, matching the start of the lines that schema() builds.
  for (const char* name :
       {"table tile_validators", "trigger tile_validators_row_deleted",
        "trigger tile_validators_row_inserted", "trigger tile_validators_row_stored"}) {
    EXPECT_NE(with.find(name), std::string::npos) << name;
  }

  {
    auto db = open(false);  // the key off again: the table stays and stays true
    // Same key and size as the row stored with kFirst; only the fetch time moves, from 100 to 200.
    // That alone must drop kFirst.
    write(*db, TileWrite::store(1, 1, 0, 200, 4));
    EXPECT_EQ((*db->lookup(1, 1, 0))->fetched_at, 200);
    ASSERT_TRUE(db->close());
  }
  EXPECT_EQ(schema(path()), with);
  EXPECT_FALSE(committed_validators(1));
}

TEST_F(TileValidatorsTest, EveryChangeOfTheRowKeepsThemTrue) {
  // An upsert updates the existing row in place, so no delete happens, and the statement says
  // nothing of validators.
  const std::string older_store =
      "INSERT INTO tiles (z, x, y, fetched_at, last_accessed_at, file_size) "
      "VALUES (1, {x}, 0, 500, 500, 10) ON CONFLICT(z, x, y) DO UPDATE SET "
      "fetched_at = excluded.fetched_at, last_accessed_at = excluded.last_accessed_at, "
      "file_size = excluded.file_size";
  // A case sets either change or sql; an empty change selects the sql.
  struct Case {
    const char* name;
    std::function<TileWrite(std::uint32_t x)> change;  // from this service
    std::string sql;                                   // or from another program
    std::optional<TileValidators> expected;
    std::optional<std::int64_t> expected_fetched_at;  // nothing: no row
  };
  // Every case starts from a row with fetched_at 100, size 10 and kFirst. Purge and revalidated
  // name the row they read: a purge for time 50, or a revalidation for size 11, does not match, so
  // the row keeps 100 and kFirst.
  const Case cases[] = {
      {"stored again without validators (the key off, or from the fallback)",
       [](std::uint32_t x) { return TileWrite::store(1, x, 0, 200, 10); }, "", std::nullopt, 200},
      {"stored again with others",
       [](std::uint32_t x) { return TileWrite::store(1, x, 0, 200, 12, kSecond); }, "", *kSecond,
       200},
      {"evicted", [](std::uint32_t x) { return TileWrite::remove(1, x, 0); }, "", std::nullopt,
       std::nullopt},
      {"purged as it was read", [](std::uint32_t x) { return TileWrite::purge(1, x, 0, 100, 10); },
       "", std::nullopt, std::nullopt},
      {"a purge of an older read",
       [](std::uint32_t x) { return TileWrite::purge(1, x, 0, 50, 10); }, "", *kFirst, 100},
      {"expired: the copy is the same", [](std::uint32_t x) { return TileWrite::expire(1, x, 0); },
       "", *kFirst, 0},
      {"served", [](std::uint32_t x) { return TileWrite::accessed(1, x, 0, 300); }, "", *kFirst,
       100},
      {"revalidated as it was read",
       [](std::uint32_t x) { return TileWrite::revalidated(1, x, 0, 200, 100, 10, kSecond); }, "",
       *kSecond, 200},
      {"revalidated, the validators not kept",
       [](std::uint32_t x) { return TileWrite::revalidated(1, x, 0, 200, 100, 10, nullptr); }, "",
       std::nullopt, 200},
      {"a revalidation of an older read",
       [](std::uint32_t x) { return TileWrite::revalidated(1, x, 0, 200, 50, 10, kSecond); }, "",
       *kFirst, 100},
      {"a revalidation of another size",
       [](std::uint32_t x) { return TileWrite::revalidated(1, x, 0, 200, 100, 11, kSecond); }, "",
       *kFirst, 100},
      {"deleted by another program", nullptr, "DELETE FROM tiles WHERE z = 1 AND x = {x}",
       std::nullopt, std::nullopt},
      {"replaced by another program", nullptr,
       "INSERT OR REPLACE INTO tiles VALUES (1, {x}, 0, 500, 500, 10)", std::nullopt, 500},
      {"stored by an older version", nullptr, older_store, std::nullopt, 500},
  };
  auto db = open(true);
  std::uint32_t x = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own row in the shared database, so no case sees what an earlier one left.
    ++x;
    write(*db, TileWrite::store(1, x, 0, 100, 10, kFirst));
    if (c.change) {
      write(*db, c.change(x));
    } else {
      // The statement with {x} spelled out (SQL holds no other braces here).
      outside(fmt::format(fmt::runtime(c.sql), fmt::arg("x", x)));
    }
    EXPECT_EQ(committed_validators(x), c.expected);
    std::optional<TileMeta> row = committed_row(x);
    // The optional keeps a missing row apart from an expired one, whose fetched_at is 0.
    EXPECT_EQ(row ? std::optional(row->fetched_at) : std::nullopt, c.expected_fetched_at);
  }
}

// A revalidation renews the row as a store would, the cached row and the totals
// with it, but only the row that was read: a store that came meanwhile wins.
TEST_F(TileValidatorsTest, RevalidationChangesOnlyTheRowThatWasRead) {
  auto db = open(true);
  write(*db, TileWrite::store(1, 0, 0, 100, 10, kFirst));
  // Bytes first, then rows: one tile of 10 bytes.
  ASSERT_EQ(*run_coro(db->recorded_totals()), (LayerTotals{10, 1}));
  ASSERT_EQ((*db->lookup(1, 0, 0))->fetched_at, 100);  // cached now

  // 200 is the new fetch time; 100 and 10 describe the row as it was read, and match.
  auto renewal = run_coro(db->write_group({TileWrite::revalidated(1, 0, 0, 200, 100, 10, kFirst)}));
  ASSERT_TRUE(renewal);
  EXPECT_EQ(renewal->changed, 1u);
  // The size stays 10 and no row is added, so the totals do not move although one row changed.
  EXPECT_EQ(renewal->delta, (LayerTotals{}));
  // Checks the service's own view and the committed row alike; a cached row left at 100 would fail
  // here.
  for (const TileMeta& row : {**db->lookup(1, 0, 0), *committed_row(0)}) {
    EXPECT_EQ(row.fetched_at, 200);
    EXPECT_EQ(row.last_accessed_at, 200);
    EXPECT_EQ(row.file_size, 10);
  }
  EXPECT_EQ(committed_validators(0), *kFirst);
  EXPECT_EQ(db->known_totals(), (LayerTotals{10, 1}));

  write(*db, TileWrite::store(1, 0, 0, 300, 20));  // a new tile while the upstream answered
  // Expects the row at time 200 with 10 bytes, but the store has made it 300 and 20. The group
  // still succeeds; it just changes nothing.
  auto late = run_coro(db->write_group({TileWrite::revalidated(1, 0, 0, 400, 200, 10, kFirst)}));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->changed, 0u);
  for (const TileMeta& row : {**db->lookup(1, 0, 0), *committed_row(0)}) {
    EXPECT_EQ(row.fetched_at, 300);
    EXPECT_EQ(row.file_size, 20);
  }
  // The store at 300 carried no validators, so kFirst went with the old copy and the late
  // revalidation must not bring it back.
  EXPECT_FALSE(committed_validators(0));
  EXPECT_EQ(db->known_totals(), (LayerTotals{20, 1}));
}

}  // namespace
}  // namespace quillmap
