// A layer's database as hits use it: rows answered from memory yet never older
// than a change that returned, access times written later with their exact
// second, and changes by another process seen at the next upkeep.
#include "storage/layer_database.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "storage/tile_rows.hpp"
#include "support/run_coro.hpp"
#include "support/temp_files.hpp"

namespace quillmap {
namespace {

using test::run_coro;

class LayerDatabaseTest : public ::testing::Test {
 protected:
  LayerDatabaseTest() {
    db_ = *LayerDatabase::open(path(), 4, pool_.get_executor(), 1024);
    outside_.emplace(*open_db(path()));
  }

  std::string path() const { return (dir_.path() / "meta.db").string(); }

  void write(TileWrite change) { ASSERT_TRUE(run_coro(db_->write(change))); }
  void flush() { ASSERT_TRUE(run_coro(db_->flush_access_times())); }

  // The row as another process sees it: what is committed.
  std::optional<TileMeta> committed(std::uint32_t x) { return *get_tile_meta(*outside_, 1, x, 0); }
  std::optional<TileMeta> lookup(std::uint32_t x) { return *db_->lookup(1, x, 0); }

  test::TempDir dir_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<LayerDatabase> db_;
  std::optional<sqlite::Connection> outside_;
};

// What one update per hit would leave: the latest second, except that a later
// store's time is never lowered and a removed row never comes back.
TEST_F(LayerDatabaseTest, AccessTimesAreWrittenWithTheirSecondNeverLoweringNorReviving) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> hits;               // seconds recorded before the change
    std::optional<TileWrite> change;              // committed after them, before the write
    std::optional<std::int64_t> expected_access;  // nothing: no row
  };
  const Case cases[] = {
      {"hits only", {150, 170, 170}, std::nullopt, 170},
      {"a store after the hits", {150}, TileWrite::store(1, 0, 0, 200, 9), 200},
      {"a hit older than the row", {90}, std::nullopt, 100},
      {"removed after the hits", {150}, TileWrite::remove(1, 0, 0), std::nullopt},
      {"purged after the hits", {150}, TileWrite::purge(1, 0, 0, 100, 9), std::nullopt},
  };
  std::uint32_t x = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++x;
    write(TileWrite::store(1, x, 0, 100, 9));
    ASSERT_TRUE(lookup(x));  // cached, as a hit's row is
    for (std::int64_t second : c.hits) db_->record_access(1, x, 0, second);
    if (c.change) {
      TileWrite change = *c.change;
      change.x = x;
      write(change);
    }
    flush();
    std::optional<TileMeta> row = committed(x);
    ASSERT_EQ(row.has_value(), c.expected_access.has_value());
    if (row) {
      EXPECT_EQ(row->last_accessed_at, *c.expected_access);
    }
    EXPECT_EQ(lookup(x).has_value(), c.expected_access.has_value());
  }
  db_->record_access(1, 99, 0, 150);  // a tile without a row
  flush();
  EXPECT_FALSE(committed(99));
}

TEST_F(LayerDatabaseTest, ALookupAfterAChangeReturnedSeesTheChange) {
  write(TileWrite::store(1, 1, 0, 100, 9));
  ASSERT_EQ(lookup(1)->fetched_at, 100);
  write(TileWrite::store(1, 1, 0, 200, 12));
  EXPECT_EQ(lookup(1)->fetched_at, 200);
  EXPECT_EQ(lookup(1)->file_size, 12);
  write(TileWrite::expire(1, 1, 0));
  EXPECT_EQ(lookup(1)->fetched_at, 0);
  write(TileWrite::purge(1, 1, 0, 0, 12));
  EXPECT_FALSE(lookup(1));
  write(TileWrite::store(1, 1, 0, 300, 5));
  EXPECT_EQ(lookup(1)->fetched_at, 300);
  write(TileWrite::remove(1, 1, 0));
  EXPECT_FALSE(lookup(1));
}

// Another process's change is seen once the next upkeep has looked (the
// service asks every 500 ms); maintenance through locked() at once.
TEST_F(LayerDatabaseTest, ChangesByAnotherProcessAreSeenAtTheNextUpkeep) {
  write(TileWrite::store(1, 1, 0, 100, 9));
  write(TileWrite::store(1, 2, 0, 100, 9));
  ASSERT_TRUE(lookup(1));
  ASSERT_TRUE(lookup(2));
  ASSERT_TRUE(outside_->execute_batch(
      "UPDATE tiles SET fetched_at = 5 WHERE x = 1; DELETE FROM tiles WHERE x = 2"));
  db_->upkeep();
  flush();
  EXPECT_EQ(lookup(1)->fetched_at, 5);
  EXPECT_FALSE(lookup(2));

  db_->locked([](sqlite::Connection& c) {
    return c.execute_batch("UPDATE tiles SET fetched_at = 6 WHERE x = 1");
  });
  EXPECT_EQ(lookup(1)->fetched_at, 6);
}

// While the totals are unknown, callers at once share one count (the status
// page's polls and an eviction pass each holding a pool thread before).
TEST_F(LayerDatabaseTest, CallsWhileTheTotalsAreUnknownShareOneCount) {
  for (std::uint32_t x = 0; x < 50; ++x) write(TileWrite::store(1, x, 0, 100, 9));
  db_->locked([](sqlite::Connection&) { return 0; });  // totals unknown again
  boost::asio::io_context ioc;
  std::vector<Result<LayerTotals>> answers;
  std::mutex answers_mutex;
  auto ask = [&]() -> boost::asio::awaitable<void> {
    Result<LayerTotals> totals = co_await db_->recorded_totals();
    std::lock_guard lock(answers_mutex);
    answers.push_back(totals);
  };
  for (int i = 0; i < 8; ++i) boost::asio::co_spawn(ioc, ask, boost::asio::detached);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  threads.clear();
  ASSERT_EQ(answers.size(), 8u);
  for (const auto& totals : answers) {
    ASSERT_TRUE(totals);
    EXPECT_EQ(*totals, (LayerTotals{450, 50}));
  }
  EXPECT_EQ(db_->counts_started(), 1u);
}

// One writer cycles a tile through store, expire and remove while readers look
// it up: a lookup sees the state left by the last change that returned before
// it began, or by a later one, never an older one, however the cache and the
// fills interleave.
TEST_F(LayerDatabaseTest, LookupsNeverSeeARowOlderThanAChangeThatReturned) {
  constexpr int kChanges = 600;
  std::atomic<int> returned = -1;  // the last change whose write has returned
  // Change 3k stores (fetched_at and size k + 1), 3k + 1 expires, 3k + 2 removes.
  auto allowed = [](const std::optional<TileMeta>& row, int before, int after) {
    // The writer starts a change only once the one before returned, so at most
    // the change after `after` is under way.
    if (!row) {
      if (before == -1) return true;
      for (int i = before; i <= after + 1; ++i) {
        if (i % 3 == 2) return true;
      }
      return false;
    }
    int k = static_cast<int>(row->file_size) - 1;
    int seen = row->fetched_at == 0 ? 3 * k + 1 : 3 * k;
    return before <= seen && seen <= after + 1;
  };
  std::atomic<int> wrong = 0;
  std::atomic<bool> done = false;
  std::vector<std::jthread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        int before = returned.load();
        std::optional<TileMeta> row = *db_->lookup(1, 1, 0);
        if (!allowed(row, before, returned.load())) ++wrong;
      }
    });
  }
  for (int i = 0; i < kChanges; ++i) {
    int k = i / 3;
    switch (i % 3) {
      case 0: write(TileWrite::store(1, 1, 0, k + 1, k + 1)); break;
      case 1: write(TileWrite::expire(1, 1, 0)); break;
      default: write(TileWrite::remove(1, 1, 0)); break;
    }
    returned = i;
  }
  done = true;
  readers.clear();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace quillmap
