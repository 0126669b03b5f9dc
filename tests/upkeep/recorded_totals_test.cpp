/*
 * Checks that the byte and tile totals a layer keeps in memory match its table through stores,
 * overwrites, eviction, a restart and direct edits. The fixture's recorded() reads the kept figure
 * and counted() counts the rows over a second connection. The first recorded() after open()
 * anchors the total with a count, so a test of how it is kept calls it before its writes. The last
 * test drives RecordedTotal alone, without a database.
 */
#include "storage/layer_database.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "storage/tile_rows.hpp"
#include "support/in_process_service.hpp"
#include "support/run_coro.hpp"
#include "support/temp_files.hpp"
#include "tiles/app_state.hpp"
#include "upkeep/eviction.hpp"

namespace quillmap {
namespace {

using test::run_coro;

class RecordedTotalTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // Called again for a restart: dir_ outlives the layer, so the new state finds the same database.
  // layer_ keeps the layer alive after the local state is gone.
  void open() {
    auto config = std::make_shared<const Config>(
        test::test_config(dir_.path() / "cache", {{"base", "http://x/{z}", {}}}));
    auto state = AppState::create(config, nullptr, pool_.get_executor());
    ASSERT_TRUE(state) << state.error().message;
    layer_ = state->layers->at("base");
  }

  // The totals as a connection of its own counts them, leaving the service's alone.
  LayerTotals counted() {
    auto connection = open_db((dir_.path() / "cache/base/meta.db").string());
    return *layer_totals(*connection);
  }

  LayerTotals recorded() { return *run_coro(layer_->db->recorded_totals()); }

  void store(std::uint32_t x, std::size_t size) {
    ASSERT_TRUE(run_coro(layer_->store_tile(3, x, 0, make_bytes(std::string(size, 'p')))));
  }

  test::TempDir dir_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<LayerState> layer_;
};

TEST_F(RecordedTotalTest, FollowsStoresOverwritesEvictionsAndARestart) {
  EXPECT_EQ(recorded(), LayerTotals{});  // anchored on the empty table; kept from here on
  for (std::uint32_t x = 0; x < 6; ++x) store(x, 100 + x);
  store(2, 5000);  // overwrites with new sizes, up and down
  store(4, 1);
  EXPECT_EQ(recorded(), counted());
  EXPECT_EQ(counted(), (LayerTotals{100 + 101 + 5000 + 103 + 1 + 105, 6}));

  // The six tiles hold 5410 bytes, so a limit of 5200 forces at least one out.
  ASSERT_TRUE(run_coro(evict_lru_to_limit(*layer_, 5200)));
  EXPECT_LE(counted().bytes, 5200);
  EXPECT_EQ(recorded(), counted());

  layer_.reset();  // a restart: the new process counts once, then keeps the totals again
  open();
  EXPECT_EQ(layer_->db->known_totals(), std::nullopt);
  EXPECT_EQ(recorded(), counted());
  store(7, 777);
  store(2, 2);
  EXPECT_EQ(recorded(), counted());
}

TEST_F(RecordedTotalTest, AnchoringWhileStoresCommitIsExact) {
  boost::asio::io_context ioc;
  std::vector<std::future<Result<void>>> stores;
  for (std::uint32_t x = 0; x < 300; ++x) {
    stores.push_back(boost::asio::co_spawn(
        ioc, layer_->store_tile(10, x, 0, make_bytes(std::string(10 + x, 's'))),
        boost::asio::use_future));
  }
  // Queued between two batches that write the same 300 tiles; nothing starts before ioc.run().
  // Comparing with a fresh count keeps the result independent of which store of a tile commits
  // last.
  auto anchored =
      boost::asio::co_spawn(ioc, layer_->db->recorded_totals(), boost::asio::use_future);
  for (std::uint32_t x = 300; x < 600; ++x) {
    stores.push_back(boost::asio::co_spawn(
        ioc, layer_->store_tile(10, x % 300, 0, make_bytes(std::string(x, 's'))),
        boost::asio::use_future));
  }
  ioc.run();
  ASSERT_TRUE(anchored.get());
  for (auto& done : stores) ASSERT_TRUE(done.get());
  EXPECT_EQ(recorded(), counted());
}

TEST_F(RecordedTotalTest, MaintenanceThroughTheWriteConnectionIsCountedAgain) {
  store(0, 300);
  store(1, 400);
  EXPECT_EQ(recorded(), (LayerTotals{700, 2}));
  // Goes around store and eviction, yet the next total must lose tile 0: 700 - 300 = 400.
  layer_->db->locked([](sqlite::Connection& c) { return delete_tile_row(c, 3, 0, 0); });
  EXPECT_EQ(recorded(), (LayerTotals{400, 1}));
}

TEST(RecordedTotal, WrapsOnDamagedSizesInsteadOfOverflowing) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  RecordedTotal total;
  total.anchor(total.mark(), {kMax, 1}, {});
  total.add({kMax, 1});
  // kMax + kMax is 2^64 - 2, which wraps to -2; adding 2 then returns to 0.
  EXPECT_EQ(total.get(), (LayerTotals{-2, 2}));
  total.add({2, -2});
  EXPECT_EQ(total.get(), LayerTotals{});
  RecordedTotal::Mark stale = total.mark();
  total.invalidate();
  // The mark predates invalidate(), so this count is ignored and the total stays unknown.
  total.anchor(stale, {5, 1}, {});
  EXPECT_EQ(total.get(), std::nullopt);
}

}  // namespace
}  // namespace quillmap
