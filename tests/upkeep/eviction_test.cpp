#include "upkeep/eviction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/fake_upstream.hpp"
#include "support/in_process_service.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "support/run_coro.hpp"
#include "support/service_process.hpp"
#include "support/temp_files.hpp"

namespace quillmap {
namespace {

using test::run_coro;

TEST(EvictionByteLimit, ConvertsGigabytesTruncating) {
  EXPECT_EQ(eviction_byte_limit(1), 1073741824u);
  EXPECT_EQ(eviction_byte_limit(0.5), 536870912u);
  EXPECT_EQ(eviction_byte_limit(2.5), 2684354560u);
  EXPECT_EQ(eviction_byte_limit(0.001), 1073741u);
  EXPECT_EQ(eviction_byte_limit(0), 0u);
  EXPECT_EQ(eviction_byte_limit(-1), 0u);
  EXPECT_EQ(eviction_byte_limit(std::nan("")), 0u);
  EXPECT_EQ(eviction_byte_limit(1e30), std::numeric_limits<std::uint64_t>::max());
}

class EvictionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = std::make_shared<const Config>(
        test::test_config(dir_.path() / "cache", {{"a", "u", {}}, {"b", "u", {}}}));
    state_ = *AppState::create(config, nullptr, pool_.get_executor());
  }

  LayerState& layer(const std::string& name) { return *state_.layers->at(name); }

  // A tile with its file and a row last accessed at `accessed`.
  void add_tile(const std::string& name, std::uint32_t x, std::int64_t size, std::int64_t accessed,
                bool with_file = true) {
    LayerState& l = layer(name);
    if (with_file)
      test::write_file(l.layout.tile_file(1, x, 0),
                       std::string(static_cast<std::size_t>(size), 't'));
    ASSERT_TRUE(l.db->locked(
        [&](sqlite::Connection& c) { return write_tile_row(c, 1, x, 0, accessed, size); }));
  }

  std::int64_t rows(const std::string& name) {
    auto all =
        layer(name).db->scan([](sqlite::Connection& c) { return list_lru_candidates(c, 100000); });
    return static_cast<std::int64_t>(all->size());
  }

  bool has(const std::string& name, std::uint32_t x) {
    return layer(name)
        .db->scan([&](sqlite::Connection& c) { return get_tile_meta(c, 1, x, 0); })
        ->has_value();
  }

  test::TempDir dir_;
  boost::asio::thread_pool pool_{2};
  AppState state_;
  test::LogCapture logs_;
};

TEST_F(EvictionTest, TotalAtTheLimitLosesNothing) {
  add_tile("a", 0, 100, 1);
  add_tile("a", 1, 100, 2);
  ASSERT_TRUE(run_coro(evict_lru_to_limit(layer("a"), 200)));
  EXPECT_EQ(rows("a"), 2);
  EXPECT_TRUE(logs_.matching({"Evicted"}).empty());
}

// Hits record their access times in memory; the pass writes them before it
// lists, so the tiles just served are not the least recently used.
TEST_F(EvictionTest, TilesHitJustBeforeThePassStay) {
  for (std::uint32_t x = 0; x < 4; ++x) add_tile("a", x, 100, 1 + x);
  for (std::uint32_t x : {0, 1}) layer("a").db->record_access(1, x, 0, 10);
  ASSERT_TRUE(run_coro(evict_lru_to_limit(layer("a"), 200)));
  EXPECT_TRUE(has("a", 0));
  EXPECT_TRUE(has("a", 1));
  EXPECT_FALSE(has("a", 2));
  EXPECT_FALSE(has("a", 3));
}

TEST_F(EvictionTest, OneByteOverLosesTheLeastRecentTileAndZeroSizedOnesBeforeIt) {
  add_tile("a", 0, 0, 1);
  add_tile("a", 1, 100, 2);
  add_tile("a", 2, 100, 3);
  add_tile("a", 3, 1, 4);
  for (std::uint32_t x : {1, 2}) {  // hits keep the files open
    auto meta =
        layer("a").db->scan([&](sqlite::Connection& c) { return get_tile_meta(c, 1, x, 0); });
    ASSERT_TRUE(run_coro(layer("a").read_tile(**meta)));
  }
  ASSERT_EQ(layer("a").open_files->size(), 2u);
  ASSERT_TRUE(run_coro(evict_lru_to_limit(layer("a"), 200)));
  EXPECT_EQ(layer("a").open_files->size(), 1u);  // the evicted file's space is free at once
  EXPECT_FALSE(has("a", 0));
  EXPECT_FALSE(has("a", 1));
  EXPECT_TRUE(has("a", 2));
  EXPECT_TRUE(has("a", 3));
  EXPECT_FALSE(std::filesystem::exists(layer("a").layout.tile_file(1, 1, 0)));
  EXPECT_TRUE(std::filesystem::exists(layer("a").layout.tile_file(1, 2, 0)));
  EXPECT_EQ(
      logs_.matching({" INFO quillmap::cache: Evicted LRU tiles evicted=2 freed_mb=0\n"}).size(),
      1u);
}

TEST_F(EvictionTest, AtMost500TilesPerPass) {
  layer("a").db->locked([](sqlite::Connection& c) {
    return c.execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 699) "
        "INSERT INTO tiles SELECT 1, i, 0, i, i, 1048576 FROM n");
  });
  ASSERT_TRUE(run_coro(evict_lru_to_limit(layer("a"), 0)));
  EXPECT_EQ(rows("a"), 200);
  EXPECT_FALSE(has("a", 499));
  EXPECT_TRUE(has("a", 500));
  EXPECT_EQ(logs_.matching({"Evicted LRU tiles evicted=500 freed_mb=500"}).size(), 1u);
  ASSERT_TRUE(run_coro(evict_lru_to_limit(layer("a"), 0)));
  EXPECT_EQ(rows("a"), 0);
}

// An operator's sqlite3 shell (another connection) deletes or adds rows while the
// service runs: the next pass works from the real total, evicting no valid tile
// for rows that are gone, and taking the layer back under its limit after rows
// came in.
TEST_F(EvictionTest, PassSeesRowsChangedByAnotherConnection) {
  for (std::uint32_t x = 0; x < 10; ++x) add_tile("a", x, 100, x);
  ASSERT_TRUE(run_coro(evict_lru_to_limit(layer("a"), 1000)));  // counts: 1000 bytes
  ASSERT_EQ(rows("a"), 10);
  sqlite::Connection shell = *open_db(layer("a").layout.database_path());

  ASSERT_TRUE(shell.execute_batch("DELETE FROM tiles WHERE x < 5"));
  for (std::uint32_t x = 20; x < 25; ++x) {
    ASSERT_TRUE(run_coro(layer("a").store_tile(1, x, 0, make_bytes(std::string(100, 's')))));
  }
  ASSERT_TRUE(run_coro(evict_lru_to_limit(layer("a"), 1000)));  // 1000 bytes, not 1500
  EXPECT_EQ(rows("a"), 10);
  EXPECT_TRUE(logs_.matching({"Evicted"}).empty());

  ASSERT_TRUE(
      shell.execute_batch("INSERT INTO tiles VALUES (1, 30, 0, 1, 1, 100), (1, 31, 0, 1, 1, 100)"));
  ASSERT_TRUE(run_coro(evict_lru_to_limit(layer("a"), 1000)));  // 1200 bytes
  EXPECT_EQ(rows("a"), 10);
  EXPECT_FALSE(has("a", 30));
  EXPECT_FALSE(has("a", 31));
}

TEST_F(EvictionTest, MissingFileIsStillCounted) {
  add_tile("a", 0, 3 * 1048576, 1, false);
  ASSERT_TRUE(run_coro(evict_lru_to_limit(layer("a"), 0)));
  EXPECT_EQ(rows("a"), 0);
  EXPECT_EQ(logs_.matching({"evicted=1 freed_mb=3"}).size(), 1u);
}

TEST_F(EvictionTest, DeleteFailureStopsThePassWithoutInfoLine) {
  for (std::uint32_t x = 0; x < 5; ++x) add_tile("a", x, 10, x);
  layer("a").db->locked([](sqlite::Connection& c) {
    return c.execute_batch(
        "CREATE TRIGGER keep_third BEFORE DELETE ON tiles WHEN old.x = 2 "
        "BEGIN SELECT RAISE(ABORT, 'delete refused'); END;");
  });
  auto pass = run_coro(evict_lru_to_limit(layer("a"), 0));
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().message, "delete refused");
  EXPECT_FALSE(has("a", 0));
  EXPECT_FALSE(has("a", 1));
  EXPECT_TRUE(has("a", 2));
  EXPECT_TRUE(logs_.matching({"Evicted LRU tiles"}).empty());
}

TEST_F(EvictionTest, TaskLogsALayerErrorAndCarriesOnWithTheNext) {
  add_tile("b", 0, 10, 1);
  add_tile("a", 0, 10, 1);
  layer("a").db->locked([](sqlite::Connection& c) { return c.execute_batch("DROP TABLE tiles"); });
  auto config = std::make_shared<Config>(*state_.config);
  config->max_cache_size_gb = 0;
  AppState zero_limit = state_;
  zero_limit.config = config;

  boost::asio::io_context ioc;
  spawn_eviction_task(ioc.get_executor(), zero_limit, 0);
  // Either layer may come first; run until both have had their pass.
  auto logged = [&] {
    return !logs_
                .matching(
                    {"ERROR quillmap::eviction: Eviction error: no such table: tiles layer=a\n"})
                .empty();
  };
  for (int i = 0; i < 2000 && (rows("b") != 0 || !logged()); ++i) {
    ioc.run_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rows("b"), 0);
  EXPECT_TRUE(logged());
  // The task never ends: let the pool finish the work it has for it (a row
  // delete, a file removal) and post the results while ioc still exists.
  pool_.join();
}

// The whole service with a tiny limit: tiles fetched through real requests are
// evicted least recently used first while the service keeps answering.
TEST(EvictionService, KeepsALayerUnderItsLimitWhileServing) {
  test::TempDir dir;
  test::FakeUpstream upstream;
  upstream.set_default(test::Answer::ok(std::string(1000, 'p')));
  const std::uint16_t port = test::free_port();
  // 0.0000045 GB is 4831 bytes: room for four of the 1000-byte tiles.
  test::write_file(
      dir.path() / "config.toml",
      test::make_config("127.0.0.1:" + std::to_string(port), dir.path() / "cache",
                        {{"base", upstream.url("/{z}/{x}/{y}.png"), {}}}, 0.0000045, 7, 5));
  test::ServiceProcess service({}, dir.path());
  ASSERT_TRUE(service.wait_for_output("Listening on")) << service.err();

  for (int x = 0; x < 10; ++x) {
    ASSERT_EQ(
        test::http_request(port, "GET", "/tiles/base/4/" + std::to_string(x) + "/0.png").status,
        200u);
  }
  // Make tiles 0 and 1 the most recently used ones, a second later, before the
  // first pass five seconds after start-up (room to spare on a loaded machine).
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  for (int x : {0, 1})
    ASSERT_EQ(
        test::http_request(port, "GET", "/tiles/base/4/" + std::to_string(x) + "/0.png").status,
        200u);

  ASSERT_TRUE(service.wait_for_output("Evicted LRU tiles", std::chrono::seconds(20)))
      << service.out();
  auto db = *open_db((dir.path() / "cache/base/meta.db").string());
  std::vector<std::uint32_t> kept;
  auto rows = list_lru_candidates(db, 100);
  ASSERT_TRUE(rows);
  for (const TileMeta& t : *rows) kept.push_back(t.x);
  std::ranges::sort(kept);
  EXPECT_LE(*total_cache_bytes(db), 4831);
  EXPECT_TRUE(std::ranges::find(kept, 0u) != kept.end());
  EXPECT_TRUE(std::ranges::find(kept, 1u) != kept.end());
  for (std::uint32_t x = 0; x < 10; ++x) {
    bool in_db = std::ranges::find(kept, x) != kept.end();
    EXPECT_EQ(std::filesystem::exists(dir.path() / "cache/base/4" / std::to_string(x) / "0.png"),
              in_db)
        << x;
  }
  EXPECT_EQ(test::http_request(port, "GET", "/health").status, 200u);
  EXPECT_EQ(test::http_request(port, "GET", "/tiles/base/4/9/0.png").status, 200u);
}

}  // namespace
}  // namespace quillmap
