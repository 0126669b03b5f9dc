// Group commit: every waiter resumes only after its own change is committed, a
// failing change fails alone, and the write-ahead log stays bounded.
#include "storage/write_batcher.hpp"

#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "storage/tile_rows.hpp"
#include "support/run_coro.hpp"
#include "support/temp_files.hpp"

namespace quillmap {
namespace {

namespace asio = boost::asio;

class WriteBatcherTest : public ::testing::Test {
 protected:
  WriteBatcherTest() {
    writer_.emplace(*open_db(path()), *open_db(path()));
    observer_.emplace(*open_db(path()));
  }

  std::string path() const { return (dir_.path() / "meta.db").string(); }

  // Rows (1, x, 0) for x below count, stored at time 1.
  void insert_rows(std::uint32_t count) {
    writer_->locked([&](sqlite::Connection& c) {
      EXPECT_TRUE(c.execute_batch("BEGIN"));
      for (std::uint32_t x = 0; x < count; ++x) EXPECT_TRUE(write_tile_row(c, 1, x, 0, 1, 100));
      EXPECT_TRUE(c.execute_batch("COMMIT"));
      return 0;
    });
  }

  // The row as another connection sees it: what is committed.
  std::optional<TileMeta> committed_row(std::uint32_t x) {
    std::lock_guard lock(observer_mutex_);
    return *get_tile_meta(*observer_, 1, x, 0);
  }

  test::TempDir dir_;
  std::optional<WriteBatcher> writer_;
  std::mutex observer_mutex_;
  std::optional<sqlite::Connection> observer_;
};

TEST_F(WriteBatcherTest, EveryWaiterResumesAfterItsChangeIsCommitted) {
  constexpr std::uint32_t kRows = 300;
  insert_rows(kRows);
  asio::io_context ioc;
  std::atomic<int> resumed = 0;
  std::atomic<int> seen_committed = 0;
  for (std::uint32_t x = 0; x < kRows; ++x) {
    auto change = [&, x]() -> asio::awaitable<void> {
      TileWrite touch = TileWrite::touch(1, x, 0, 1000 + x);
      Result<void> done = co_await writer_->submit(touch);
      EXPECT_TRUE(done) << done.error().message;
      auto row = committed_row(x);
      if (row && row->last_accessed_at == 1000 + x) ++seen_committed;
      ++resumed;
    };
    asio::co_spawn(ioc, change, asio::detached);
  }
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  threads.clear();
  EXPECT_EQ(resumed, static_cast<int>(kRows));
  EXPECT_EQ(seen_committed, static_cast<int>(kRows));
  for (std::uint32_t x = 0; x < kRows; ++x) {
    auto row = committed_row(x);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->fetched_at, 1);
  }
}

TEST_F(WriteBatcherTest, FailingChangeFailsAloneAndLaterChangesCommit) {
  insert_rows(20);
  writer_->locked([](sqlite::Connection& c) {
    return c.execute_batch(
        "CREATE TRIGGER refuse BEFORE UPDATE ON tiles WHEN NEW.x = 7 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  asio::io_context ioc;
  std::vector<std::optional<Result<void>>> results(20);
  for (std::uint32_t x = 0; x < 20; ++x) {
    auto change = [&, x]() -> asio::awaitable<void> {
      TileWrite touch = TileWrite::touch(1, x, 0, 500);
      results[x] = co_await writer_->submit(touch);
    };
    asio::co_spawn(ioc, change, asio::detached);
  }
  ioc.run();
  for (std::uint32_t x = 0; x < 20; ++x) {
    ASSERT_TRUE(results[x]);
    if (x == 7) {
      ASSERT_FALSE(*results[x]);
      EXPECT_EQ(results[x]->error().message, "refused");
      EXPECT_EQ(committed_row(x)->last_accessed_at, 1);
    } else {
      EXPECT_TRUE(*results[x]) << x;
      EXPECT_EQ(committed_row(x)->last_accessed_at, 500) << x;
    }
  }

  writer_->locked([](sqlite::Connection& c) { return c.execute_batch("DROP TRIGGER refuse"); });
  TileWrite again = TileWrite::touch(1, 7, 0, 600);
  EXPECT_TRUE(test::run_coro(writer_->submit(again)));
  EXPECT_EQ(committed_row(7)->last_accessed_at, 600);
  TileWrite store = TileWrite::store(1, 99, 0, 700, 5);
  EXPECT_TRUE(test::run_coro(writer_->submit(store)));
  EXPECT_EQ(committed_row(99)->file_size, 5);
  TileWrite remove = TileWrite::remove(1, 99, 0);
  EXPECT_TRUE(test::run_coro(writer_->submit(remove)));
  EXPECT_FALSE(committed_row(99));
}

TEST_F(WriteBatcherTest, GroupCommitsTogetherAndSumsWhatItsChangesDid) {
  insert_rows(10);  // 100 bytes each
  ASSERT_TRUE(writer_->anchor_total(*observer_));
  std::vector<TileWrite> removals;
  for (std::uint32_t x : {2u, 3u, 4u, 50u}) removals.push_back(TileWrite::remove(1, x, 0));
  auto removed = test::run_coro(writer_->submit_group(removals));
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed->changed, 3u);  // (1, 50, 0) has no row
  EXPECT_EQ(removed->delta, (LayerTotals{-300, -3}));
  EXPECT_EQ(writer_->total().get(), (LayerTotals{700, 7}));
  EXPECT_FALSE(committed_row(3));

  std::vector<TileWrite> expiries{TileWrite::expire(1, 0, 0), TileWrite::expire(1, 3, 0)};
  auto expired = test::run_coro(writer_->submit_group(expiries));
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->changed, 1u);
  EXPECT_EQ(expired->delta, LayerTotals{});
  EXPECT_EQ(committed_row(0)->fetched_at, 0);
  EXPECT_EQ(committed_row(1)->fetched_at, 1);

  auto empty = test::run_coro(writer_->submit_group({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->changed, 0u);

  // A purge takes the row only as it was read: not one stored again meanwhile.
  std::vector<TileWrite> purges{TileWrite::purge(1, 5, 0, 1, 100), TileWrite::purge(1, 6, 0, 1, 99),
                                TileWrite::purge(1, 7, 0, 2, 100)};
  auto purged = test::run_coro(writer_->submit_group(purges));
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged->changed, 1u);
  EXPECT_EQ(purged->delta, (LayerTotals{-100, -1}));
  EXPECT_FALSE(committed_row(5));
  EXPECT_TRUE(committed_row(6));
  EXPECT_TRUE(committed_row(7));
}

// A store's row follows its file from the pool thread that wrote it: the
// change is what prepare returned, committed when the caller resumes; prepare's
// error comes back instead, with nothing written.
TEST_F(WriteBatcherTest, ChangeAfterPoolWorkCommitsWhatThePoolWorkReturned) {
  asio::thread_pool pool(1);
  std::thread::id prepared_on;
  auto store = [&]() -> Result<TileWrite> {
    prepared_on = std::this_thread::get_id();
    return TileWrite::store(1, 4, 0, 500, 42);
  };
  Result<void> stored = test::run_coro(writer_->submit_after(pool.get_executor(), store));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_NE(prepared_on, std::this_thread::get_id());
  EXPECT_EQ(committed_row(4)->fetched_at, 500);
  EXPECT_EQ(committed_row(4)->file_size, 42);

  auto failing = []() -> Result<TileWrite> { return fail("No space left on device"); };
  Result<void> failed = test::run_coro(writer_->submit_after(pool.get_executor(), failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "No space left on device");
}

TEST_F(WriteBatcherTest, WriteAheadLogStaysBoundedUnderContinuousCommits) {
  constexpr std::uint32_t kRows = 20000;
  insert_rows(kRows);
  {
    std::lock_guard lock(observer_mutex_);
    ASSERT_TRUE(writer_->anchor_total(*observer_));
  }
  // Every commit rewrites a few random pages; this writes several times the
  // frames after which the log must start over, and more than the bound below
  // even when checkpoints fall behind.
  std::mt19937 random(7);
  asio::io_context ioc;
  auto changes = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 24000; ++i) {
      TileWrite touch = TileWrite::touch(1, random() % kRows, 0, 10 + i);
      Result<void> done = co_await writer_->submit(touch);
      EXPECT_TRUE(done);
    }
  };
  asio::co_spawn(ioc, changes, asio::detached);
  ioc.run();
  auto wal_bytes = std::filesystem::file_size(path() + "-wal");
  constexpr std::uint64_t kFrameBytes = 4096 + 24;
  EXPECT_LT(wal_bytes, (WriteBatcher::kHoldFrames + WriteBatcher::kCheckpointFrames) * kFrameBytes);
  // Its own checkpoints and restarts of the log are no outside change: the
  // total needs no new count.
  ASSERT_TRUE(writer_->notice_outside_changes());
  EXPECT_TRUE(writer_->total().get());
}

// Another process taking the write lock for moments shorter than the busy
// time-out (the sqlite3 shell, a backup) delays commits; none fails. Stores read
// the old row before writing, which a deferred transaction could not follow
// with a write without failing at once.
TEST_F(WriteBatcherTest, WriteLockHeldElsewhereForAMomentDelaysButFailsNothing) {
  constexpr std::uint32_t kStores = 400;
  std::atomic<bool> storing = true;
  std::thread other_process([&] {
    sqlite::Connection other = *open_db(path());
    for (int round = 0; storing && round < 20; ++round) {
      ASSERT_TRUE(
          other.execute_batch("BEGIN IMMEDIATE; INSERT OR REPLACE INTO tiles "
                              "(z, x, y, fetched_at, last_accessed_at, file_size) "
                              "VALUES (9, 9, 9, 1, 1, 1)"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(other.execute_batch("COMMIT"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  asio::io_context ioc;
  std::atomic<int> failed = 0;
  for (std::uint32_t x = 0; x < kStores; ++x) {
    auto change = [&, x]() -> asio::awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(x * 2));
      co_await pause.async_wait(asio::use_awaitable);
      TileWrite store = TileWrite::store(1, x, 0, 5, 10);
      Result<void> done = co_await writer_->submit(std::move(store));
      if (!done) ++failed;
    };
    asio::co_spawn(ioc, change, asio::detached);
  }
  ioc.run();
  storing = false;
  other_process.join();
  EXPECT_EQ(failed, 0);
  for (std::uint32_t x = 0; x < kStores; x += 37) EXPECT_TRUE(committed_row(x)) << x;
}

// A transaction left open on the write connection (maintenance, a failed
// rollback) is not joined by the next change, which would be reported done
// without being committed.
TEST_F(WriteBatcherTest, TransactionLeftOpenIsRolledBackNotJoined) {
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batch" : "single change");
    writer_->locked([](sqlite::Connection& c) { return c.execute_batch("BEGIN"); });
    const std::uint32_t count = batched ? 5 : 1;
    asio::io_context ioc;
    for (std::uint32_t x = 0; x < count; ++x) {
      auto change = [&, x]() -> asio::awaitable<void> {
        TileWrite store = TileWrite::store(2, x, 0, 5, 10);
        Result<void> done = co_await writer_->submit(std::move(store));
        EXPECT_TRUE(done) << done.error().message;
      };
      asio::co_spawn(ioc, change, asio::detached);
    }
    ioc.run();
    for (std::uint32_t x = 0; x < count; ++x) {
      std::lock_guard lock(observer_mutex_);
      EXPECT_TRUE(*get_tile_meta(*observer_, 2, x, 0))
          << x;  // committed: another connection sees it
    }
  }
}

}  // namespace
}  // namespace quillmap
