#include "tiles/app_state.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "support/in_process_service.hpp"
#include "support/log_capture.hpp"
#include "support/run_coro.hpp"
#include "support/temp_files.hpp"

namespace quillmap {
namespace {

using test::run_coro;

class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = std::make_shared<const Config>(
        test::test_config(dir_.path() / "cache", {{"base", "http://x/{z}", {}}}));
    auto state = AppState::create(config, nullptr, pool_.get_executor());
    ASSERT_TRUE(state) << state.error().message;
    layer_ = state->layers->at("base");
    layer_->clock = [this] { return now_; };
    layer_->open_files =
        std::make_shared<OpenTileFiles>(64, layer_->layout, [this] { return steady_now_; });
  }

  std::optional<TileMeta> row(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    return *layer_->db->locked([&](sqlite::Connection& c) { return get_tile_meta(c, z, x, y); });
  }

  // Reads the tile as a hit would, with its row; a tile without one reads as
  // one whose row no file matches.
  Result<std::optional<Bytes>> read(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    return run_coro(layer_->read_tile(row(z, x, y).value_or(TileMeta{z, x, y, 0, 0, -1})));
  }

  Result<void> store(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::string data) {
    return run_coro(layer_->store_tile(z, x, y, make_bytes(std::move(data))));
  }

  test::TempDir dir_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<LayerState> layer_;
  std::int64_t now_ = 1'000'000;
  std::chrono::steady_clock::time_point steady_now_{};
};

TEST_F(LayerTest, TilePathIsZXYUnderTheLayerDirectory) {
  EXPECT_EQ(layer_->layout.tile_file(0, 0, 0), dir_.path() / "cache/base/0/0/0.png");
  EXPECT_EQ(layer_->layout.tile_file(19, 4294967295u, 7),
            dir_.path() / "cache/base/19/4294967295/7.png");
}

TEST_F(LayerTest, FreshnessBoundary) {
  TileMeta meta;
  meta.fetched_at = now_ - 86399;
  EXPECT_TRUE(layer_->is_fresh(meta, 86400));
  meta.fetched_at = now_ - 86400;
  EXPECT_FALSE(layer_->is_fresh(meta, 86400));
  meta.fetched_at = now_;
  EXPECT_FALSE(layer_->is_fresh(meta, 0));
  meta.fetched_at = now_ + 1;  // the clock went back
  EXPECT_TRUE(layer_->is_fresh(meta, 0));
  meta.fetched_at = now_ - 10;
  meta.last_accessed_at = now_;
  EXPECT_FALSE(layer_->is_fresh(meta, 5));
}

// A damaged meta.db may hold any fetched_at: the age wraps as on 64-bit
// integers, never overflowing, and a negative age (a fetch time "later" than now) is fresh.
TEST_F(LayerTest, FreshnessOfExtremeTimesWraps) {
  constexpr std::int64_t kMin = INT64_MIN;
  constexpr std::int64_t kMax = INT64_MAX;
  struct Case {
    std::int64_t now, fetched_at, ttl;
    bool fresh;
  };
  for (const Case& c : {
           Case{1'000'000, kMin, 86400, true},          // age wraps to kMin + 1e6 < 0
           Case{1'000'000, kMin + 1'000'000, 0, true},  // age wraps to kMin
           Case{1'000'000, -kMax, kMax, true},          // age wraps negative
           Case{1'000'000, kMax, 0, true},              // age = 1e6 - kMax, no wrap
           Case{0, kMin, kMax, true},                   // age wraps to kMin
           Case{kMax, -1, kMax, true},                  // age wraps to kMin
           Case{kMax, 0, kMax, false},                  // age = kMax, not below kMax
           Case{kMax, 0, kMin, false},
           Case{0, 0, kMin, false},
       }) {
    now_ = c.now;
    TileMeta meta;
    meta.fetched_at = c.fetched_at;
    EXPECT_EQ(layer_->is_fresh(meta, c.ttl), c.fresh)
        << c.now << " " << c.fetched_at << " " << c.ttl;
  }
}

// A run killed mid-store leaves its temporary file; a later run with the same
// process id (as in a container) must still store the tile.
TEST_F(LayerTest, LeftoverTemporaryFilesOfAnEarlierRunDoNotBlockStores) {
  auto dir = dir_.path() / "cache/base/5/3";
  std::filesystem::create_directories(dir);
  for (int n = 0; n < 256; ++n) {
    test::write_file(dir / fmt::format(".4.png.{}.{}.tmp", ::getpid(), n), "left over");
  }
  ASSERT_TRUE(store(5, 3, 4, "stored"));
  ASSERT_TRUE(store(5, 3, 4, "stored again"));
  EXPECT_EQ(test::read_file(dir / "4.png"), "stored again");
}

TEST_F(LayerTest, StoreThenReadRoundTrips) {
  ASSERT_TRUE(store(5, 17, 11, "png-bytes"));
  EXPECT_EQ(test::read_file(dir_.path() / "cache/base/5/17/11.png"), "png-bytes");
  auto meta = row(5, 17, 11);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->file_size, 9);
  EXPECT_EQ(meta->fetched_at, now_);
  EXPECT_EQ(meta->last_accessed_at, now_);
  auto data = read(5, 17, 11);
  ASSERT_TRUE(data && *data);
  EXPECT_EQ(***data, "png-bytes");
}

TEST_F(LayerTest, SecondStoreReplacesFileAndRow) {
  ASSERT_TRUE(store(1, 1, 1, "first version"));
  now_ += 50;
  ASSERT_TRUE(store(1, 1, 1, "second"));
  EXPECT_EQ(***read(1, 1, 1), "second");
  EXPECT_EQ(row(1, 1, 1)->fetched_at, now_);
  EXPECT_EQ(row(1, 1, 1)->file_size, 6);
  // No temporary file is left beside the tile.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e :
       std::filesystem::directory_iterator(dir_.path() / "cache/base/1/1"))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

// A hit's read keeps the file's descriptor for the next; a store in between
// leaves the kept one unusable, also for a hit that read the row before the
// store committed: it reads the new file, as a read by path would.
TEST_F(LayerTest, ReadsOfARowKeepTheFileOpenUntilAStoreReplacesIt) {
  ASSERT_TRUE(store(1, 1, 1, "first version"));
  TileMeta first = *row(1, 1, 1);
  auto read_row = [&](const TileMeta& meta) { return ***run_coro(layer_->read_tile(meta)); };
  EXPECT_EQ(read_row(first), "first version");
  EXPECT_EQ(layer_->open_files->size(), 1u);
  EXPECT_EQ(read_row(first), "first version");

  now_ += 50;
  ASSERT_TRUE(store(1, 1, 1, "second"));
  EXPECT_EQ(layer_->open_files->size(), 0u);
  EXPECT_EQ(read_row(first), "second");
  EXPECT_EQ(read_row(*row(1, 1, 1)), "second");

  // Behind the service's back: seen once the kept descriptor is due for its recheck.
  std::filesystem::remove(dir_.path() / "cache/base/1/1/1.png");
  steady_now_ += OpenTileFiles::kRecheckAfter;
  auto gone = run_coro(layer_->read_tile(*row(1, 1, 1)));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

// Stores of one tile within one second and of one size leave rows that look
// alike, so only the dropped descriptors keep a read from serving a file a
// store replaced: a read that starts after a store returned gets its bytes or
// a later store's, never an earlier one's, while other reads keep descriptors.
class LayerConcurrency : public LayerTest {};

TEST_F(LayerConcurrency, ReadsNeverSeeBytesOlderThanAStoreThatReturned) {
  constexpr int kStores = 300;
  auto version = [](int i) { return fmt::format("v{:07}", i); };
  ASSERT_TRUE(store(4, 1, 1, version(0)));
  std::atomic<int> returned = 0;
  std::atomic<int> older = 0;
  std::atomic<bool> done = false;
  std::vector<std::jthread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        std::string before = version(returned.load());
        auto row = *layer_->db->lookup(4, 1, 1);
        auto bytes = run_coro(layer_->read_tile(*row));
        if (!bytes || !*bytes || ***bytes < before) ++older;
      }
    });
  }
  for (int i = 1; i <= kStores; ++i) {
    ASSERT_TRUE(store(4, 1, 1, version(i)));
    returned = i;
  }
  done = true;
  readers.clear();
  EXPECT_EQ(older, 0);
  EXPECT_EQ(***read(4, 1, 1), version(kStores));
}

TEST_F(LayerTest, EmptyTileIsBytesNotNothing) {
  ASSERT_TRUE(store(2, 0, 0, ""));
  EXPECT_EQ(row(2, 0, 0)->file_size, 0);
  auto data = read(2, 0, 0);
  ASSERT_TRUE(data && *data);
  EXPECT_EQ((**data)->size(), 0u);
}

TEST_F(LayerTest, ReadWithoutFileIsNothingAndDirectoryIsAnError) {
  ASSERT_TRUE(store(3, 1, 1, "x"));
  std::filesystem::remove(dir_.path() / "cache/base/3/1/1.png");
  auto missing = read(3, 1, 1);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  std::filesystem::create_directories(dir_.path() / "cache/base/3/1/2.png");
  auto directory = read(3, 1, 2);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
}

TEST_F(LayerTest, ReadNeverTouchesTheRow) {
  ASSERT_TRUE(store(4, 0, 0, "x"));
  now_ += 100;
  ASSERT_TRUE(read(4, 0, 0));
  EXPECT_EQ(row(4, 0, 0)->last_accessed_at, now_ - 100);
}

// A tile the page cache does not hold is read on the blocking pool, whole.
TEST_F(LayerTest, TileOutsideThePageCacheIsReadThroughTheBlockingPool) {
  std::string tile(300 * 1024, '\0');
  for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(store(9, 3, 4, tile));
  std::string path = (dir_.path() / "cache/base/9/3/4.png").string();
  auto drop_from_page_cache = [&] {
    UniqueFd file = *open_for_reading(path.c_str());
    ::fdatasync(file.get());
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
  };

  drop_from_page_cache();
  {
    UniqueFd file = *open_for_reading(path.c_str());
    std::string part;
    auto whole = read_cached(file.get(), part);
    ASSERT_TRUE(whole);
    if (*whole) GTEST_SKIP() << "this file system keeps the file cached";
    EXPECT_LT(part.size(), tile.size());
    ASSERT_TRUE(read_rest(file.get(), part));
    EXPECT_EQ(part, tile);
  }

  drop_from_page_cache();
  auto data = read(9, 3, 4);
  ASSERT_TRUE(data && *data);
  EXPECT_EQ(***data, tile);
  auto again = read(9, 3, 4);  // now from the page cache
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(***again, tile);
}

TEST_F(LayerTest, FailedRowWriteKeepsNewFileAndOldRow) {
  ASSERT_TRUE(store(6, 0, 0, "old"));
  layer_->db->locked([](sqlite::Connection& c) {
    return c.execute_batch(
        "CREATE TRIGGER no_updates BEFORE UPDATE ON tiles BEGIN SELECT RAISE(ABORT, 'read only'); "
        "END;");
  });
  now_ += 10;
  auto stored = store(6, 0, 0, "newer");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message, "read only");
  EXPECT_EQ(test::read_file(dir_.path() / "cache/base/6/0/0.png"), "newer");
  EXPECT_EQ(row(6, 0, 0)->file_size, 3);
  // The row no longer describes the file until a store writes its row again.
  EXPECT_FALSE(layer_->stores_in_flight->settled(6, 0, 0));
  EXPECT_TRUE(layer_->stores_in_flight->settled(6, 0, 1));
  layer_->db->locked(
      [](sqlite::Connection& c) { return c.execute_batch("DROP TRIGGER no_updates"); });
  ASSERT_TRUE(store(6, 0, 0, "newest"));
  EXPECT_TRUE(layer_->stores_in_flight->settled(6, 0, 0));
}

TEST_F(LayerTest, FailedFileWriteKeepsOldFileAndRow) {
  ASSERT_TRUE(store(7, 0, 0, "old"));
  // A file size limit makes the write fail part-way, as a full disk would, even for root.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny{8, saved.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  now_ += 10;
  auto stored = store(7, 0, 0, std::string(1000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message, "File too large (os error 27)");
  EXPECT_EQ(test::read_file(dir_.path() / "cache/base/7/0/0.png"), "old");
  EXPECT_EQ(row(7, 0, 0)->fetched_at, now_ - 10);
  EXPECT_TRUE(layer_->stores_in_flight->settled(7, 0, 0));  // row and file still agree
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e :
       std::filesystem::directory_iterator(dir_.path() / "cache/base/7/0"))
    ++entries;
  EXPECT_EQ(entries, 1u);  // the partial temporary file is gone
}

TEST_F(LayerTest, StoreIntoAFileWhereADirectoryBelongsFails) {
  test::write_file(dir_.path() / "cache/base/8", "blocker");
  auto stored = store(8, 0, 0, "x");
  ASSERT_FALSE(stored);
  EXPECT_FALSE(row(8, 0, 0).has_value());
}

TEST(AppState, TwoLayersGetDirectoriesDatabasesAndLogLines) {
  test::TempDir dir;
  test::LogCapture logs;
  boost::asio::thread_pool pool(1);
  auto config = std::make_shared<const Config>(test::test_config(
      dir.path() / "cache",
      {{"base", "http://a/{z}", "http://fallback/{z}"}, {"Topo", "http://b/{z}", {}}}));
  auto state = AppState::create(config, nullptr, pool.get_executor());
  ASSERT_TRUE(state);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cache/base/meta.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cache/Topo/meta.db"));
  EXPECT_EQ(logs.matching({" INFO quillmap::cache: Layer 'base': upstream=http://a/{z}\n"}).size(),
            1u);
  EXPECT_EQ(logs.matching({" INFO quillmap::cache: Layer 'Topo': upstream=http://b/{z}\n"}).size(),
            1u);
  EXPECT_EQ(state->layers->count("topo"), 0u);
  EXPECT_EQ(state->layers->size(), 2u);
}

TEST(AppState, RestartReusesDirectoriesDatabasesAndTiles) {
  test::TempDir dir;
  boost::asio::thread_pool pool(1);
  auto config =
      std::make_shared<const Config>(test::test_config(dir.path() / "cache", {{"base", "u", {}}}));
  {
    auto state = AppState::create(config, nullptr, pool.get_executor());
    ASSERT_TRUE(run_coro(state->layers->at("base")->store_tile(1, 0, 0, make_bytes("kept"))));
  }
  auto again = AppState::create(config, nullptr, pool.get_executor());
  ASSERT_TRUE(again);
  auto& layer = *again->layers->at("base");
  EXPECT_TRUE(layer.db->locked([](sqlite::Connection& c) { return get_tile_meta(c, 1, 0, 0); })
                  ->has_value());
  auto row = layer.db->locked([](sqlite::Connection& c) { return get_tile_meta(c, 1, 0, 0); });
  EXPECT_EQ(***run_coro(layer.read_tile(**row)), "kept");
}

}  // namespace
}  // namespace quillmap
