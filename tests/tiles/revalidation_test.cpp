// revalidate_upstream: a stale tile's refresh asks the primary whether the copy
// changed, a 304 keeps the file and renews the row, and everything else goes as
// without the key; the validators come from the primary only.
#include "tiles/tile_refresh.hpp"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/fake_upstream.hpp"
#include "support/in_process_service.hpp"
#include "support/log_capture.hpp"
#include "support/run_coro.hpp"
#include "support/temp_files.hpp"
#include "tiles/app_state.hpp"
#include "tiles/background_refresh.hpp"

namespace quillmap::test {
namespace {

using metrics::FetchResult;
using metrics::Upstream;
using namespace std::chrono_literals;

constexpr const char* kDate = "Mon, 04 Jan 2027 10:00:00 GMT";
constexpr std::int64_t kDay = 86400;

class RevalidationTest : public ::testing::Test {
 protected:
  // A fresh state on the same cache directory; the key as given.
  void start(bool key, bool fallback = false, bool in_background = false) {
    state_.reset();
    Config config =
        test_config(dir_.path() / "cache",
                    {{"base", primary_.url("/{z}/{x}/{y}.png"),
                      fallback ? std::optional(fallback_.url("/{z}/{x}/{y}.png")) : std::nullopt}},
                    1);
    config.revalidate_upstream = key;
    config.refresh_stale_in_background = in_background;
    auto state = AppState::create(std::make_shared<const Config>(std::move(config)), client_,
                                  pool_.get_executor());
    ASSERT_TRUE(state) << state.error().message;
    state->upstream_backoff = 1ms;
    state->enable_metrics(1);
    state_ = std::move(*state);
    layer().clock = [this] { return now_; };
  }

  LayerState& layer() { return *state_->layers->at("base"); }
  const metrics::LayerSeries& series() { return *layer().metrics; }

  TileRefresh refresh(std::uint32_t x = 1) {
    return run_coro(refresh_tile(*state_, layer(), "base", 6, x, 1, ClientWatch::none()));
  }

  std::optional<TileMeta> row(std::uint32_t x = 1) { return committed_row(layer(), 6, x, 1); }
  std::optional<TileValidators> kept(std::uint32_t x = 1) {
    return stored_validators(layer(), 6, x, 1);
  }
  std::string file(std::uint32_t x = 1) { return layer().layout.tile_file(6, x, 1); }
  std::pair<ino_t, std::int64_t> identity(std::uint32_t x = 1) { return file_identity(file(x)); }

  RecordedRequest last_request() { return primary_.requests().back(); }

  TempDir dir_;
  FakeUpstream primary_;
  FakeUpstream fallback_;
  LogCapture logs_;
  std::shared_ptr<HttpClient> client_ = *HttpClient::create();
  boost::asio::thread_pool pool_{2};
  std::optional<AppState> state_;
  std::int64_t now_ = 1'000'000;
};

TEST_F(RevalidationTest, AStaleTileIsRevalidatedAndAChangedOneStoredAgain) {
  start(true);
  primary_.script("/6/1/1.png", {Answer::validated("tile-v1", "\"e1\"", kDate)});
  TileRefresh first = refresh();
  ASSERT_EQ(first.kind, SourcesResult::Kind::Fetched);
  EXPECT_TRUE(first.stored);
  EXPECT_EQ(last_request().headers.count("if-none-match"), 0u);  // nothing to ask about yet
  EXPECT_EQ(kept(), (TileValidators{"\"e1\"", kDate}));
  const auto before = identity();

  now_ += 2 * kDay;
  TileRefresh second = refresh();
  ASSERT_EQ(second.kind, SourcesResult::Kind::Fetched);
  EXPECT_TRUE(second.revalidated);
  EXPECT_TRUE(second.stored);
  EXPECT_EQ(*second.bytes, "tile-v1");
  EXPECT_EQ(last_request().headers["if-none-match"], "\"e1\"");
  EXPECT_EQ(last_request().headers["if-modified-since"], kDate);
  EXPECT_EQ(identity(), before);  // no file written
  EXPECT_EQ(row()->fetched_at, now_);
  EXPECT_EQ(row()->last_accessed_at, now_);
  EXPECT_EQ((*layer().db->lookup(6, 1, 1))->fetched_at, now_);  // the cached row too
  EXPECT_EQ(kept(), (TileValidators{"\"e1\"", kDate}));
  EXPECT_EQ(series().fetches(Upstream::Primary, FetchResult::NotModified), 1u);
  EXPECT_EQ(series().fetches(Upstream::Primary, FetchResult::Ok), 1u);
  EXPECT_EQ(series().store_failures(), 0u);
  EXPECT_EQ(*run_coro(layer().db->recorded_totals()), (LayerTotals{7, 1}));

  primary_.script("/6/1/1.png", {Answer::validated("tile-v2!", "\"e2\"", "")});
  now_ += 2 * kDay;
  TileRefresh third = refresh();
  ASSERT_EQ(third.kind, SourcesResult::Kind::Fetched);
  EXPECT_FALSE(third.revalidated);
  EXPECT_EQ(*third.bytes, "tile-v2!");
  EXPECT_EQ(last_request().headers["if-none-match"], "\"e1\"");
  EXPECT_EQ(read_file(file()), "tile-v2!");
  EXPECT_EQ(row()->file_size, 8);
  EXPECT_EQ(kept(), (TileValidators{"\"e2\"", ""}));
  EXPECT_EQ(series().fetches(Upstream::Primary, FetchResult::Ok), 2u);
}

// Only a copy that reads back whole is asked about; otherwise the tile is
// fetched as without the key.
TEST_F(RevalidationTest, ACopyThatDoesNotReadBackWholeIsFetchedWhole) {
  start(true);
  primary_.script("/6/1/1.png", {Answer::validated("tile-v1", "\"e1\"", kDate)});
  ASSERT_TRUE(refresh().stored);
  write_file(file(), "tile");  // another size than the row's: a damaged copy
  now_ += 2 * kDay;
  TileRefresh again = refresh();
  EXPECT_FALSE(again.revalidated);
  EXPECT_EQ(*again.bytes, "tile-v1");
  EXPECT_EQ(last_request().headers.count("if-none-match"), 0u);
  EXPECT_EQ(read_file(file()), "tile-v1");
}

// A store that replaced the copy but could not write its row leaves the row
// and validators of the copy before: until a store writes the row again, the
// tile is fetched whole, never asked about with them.
TEST_F(RevalidationTest, ACopyReplacedWithoutItsRowIsFetchedWholeUntilAStoreSettlesIt) {
  start(true);
  primary_.script("/6/1/1.png", {Answer::validated("tile-v1", "\"e1\"", kDate)});
  ASSERT_TRUE(refresh().stored);
  layer().db->locked([](sqlite::Connection& c) {
    return c.execute_batch(
        "CREATE TRIGGER no_updates BEFORE UPDATE ON tiles BEGIN SELECT RAISE(ABORT, 'read only'); "
        "END;");
  });
  now_ += 10;
  ASSERT_FALSE(run_coro(layer().store_tile(6, 1, 1, make_bytes("tile-v2"))));  // the same size
  layer().db->locked(
      [](sqlite::Connection& c) { return c.execute_batch("DROP TRIGGER no_updates"); });
  ASSERT_EQ(read_file(file()), "tile-v2");
  ASSERT_EQ(kept(), (TileValidators{"\"e1\"", kDate}));

  now_ += 2 * kDay;
  TileRefresh whole = refresh();
  ASSERT_EQ(whole.kind, SourcesResult::Kind::Fetched);
  EXPECT_FALSE(whole.revalidated);
  EXPECT_TRUE(whole.stored);
  EXPECT_EQ(*whole.bytes, "tile-v1");
  EXPECT_EQ(last_request().headers.count("if-none-match"), 0u);
  EXPECT_EQ(last_request().headers.count("if-modified-since"), 0u);
  EXPECT_EQ(read_file(file()), "tile-v1");
  EXPECT_TRUE(layer().stores_in_flight->settled(6, 1, 1));

  now_ += 2 * kDay;  // settled again: asked conditionally
  TileRefresh next = refresh();
  EXPECT_TRUE(next.revalidated);
  EXPECT_EQ(last_request().headers["if-none-match"], "\"e1\"");
}

// With the key off nothing is asked conditionally nor kept, and a store drops
// what an earlier run with the key kept, so that turning it on again never
// asks about an older copy.
TEST_F(RevalidationTest, WithTheKeyOffStoresDropTheValidatorsAndNothingIsAskedConditionally) {
  start(true);
  primary_.script("/6/1/1.png", {Answer::validated("tile-v1", "\"e1\"", kDate)});
  ASSERT_TRUE(refresh().stored);
  ASSERT_TRUE(kept());

  start(false);
  primary_.script("/6/1/1.png", {Answer::validated("tile-v2", "\"e2\"", kDate)});
  now_ += 2 * kDay;
  TileRefresh off = refresh();
  EXPECT_EQ(*off.bytes, "tile-v2");
  EXPECT_EQ(last_request().headers.count("if-none-match"), 0u);
  EXPECT_EQ(last_request().headers.count("if-modified-since"), 0u);
  EXPECT_FALSE(kept());

  start(true);
  primary_.script("/6/1/1.png", {Answer::validated("tile-v1", "\"e1\"", kDate)});
  now_ += 2 * kDay;
  TileRefresh on = refresh();
  EXPECT_EQ(*on.bytes, "tile-v1");  // had e1 been kept, a 304 would have kept tile-v2
  EXPECT_EQ(last_request().headers.count("if-none-match"), 0u);
  EXPECT_EQ(kept(), (TileValidators{"\"e1\"", kDate}));
}

// The fallback is asked as without the key, and its validators are not kept:
// they are not comparable with the primary's.
TEST_F(RevalidationTest, OnlyThePrimaryIsAskedConditionallyAndOnlyItsValidatorsAreKept) {
  start(true, true);
  primary_.script("/6/1/1.png", {Answer::validated("tile-v1", "\"e1\"", kDate)});
  ASSERT_TRUE(refresh().stored);

  primary_.script("/6/1/1.png", {Answer::status_only(503)});
  fallback_.script("/6/1/1.png", {Answer::validated("from-fallback", "\"e1\"", kDate)});
  now_ += 2 * kDay;
  TileRefresh from_fallback = refresh();
  EXPECT_FALSE(from_fallback.revalidated);
  EXPECT_EQ(*from_fallback.bytes, "from-fallback");
  EXPECT_EQ(last_request().headers["if-none-match"], "\"e1\"");
  EXPECT_EQ(fallback_.requests().back().headers.count("if-none-match"), 0u);
  EXPECT_EQ(fallback_.requests().back().headers.count("if-modified-since"), 0u);
  EXPECT_FALSE(kept());

  primary_.script("/6/1/1.png", {Answer::validated("tile-v1", "\"e1\"", kDate)});
  now_ += 2 * kDay;
  EXPECT_EQ(*refresh().bytes, "tile-v1");  // asked whole: nothing to ask about
  EXPECT_EQ(last_request().headers.count("if-none-match"), 0u);
}

// A conditional request is retried, paused and given up on as any other; a
// 304 to a request that asked nothing is an unexpected status.
TEST_F(RevalidationTest, RetriesAndFailuresGoAsWithoutTheKey) {
  start(true);
  primary_.script("/6/1/1.png", {Answer::validated("tile-v1", "\"e1\"", kDate)});
  ASSERT_TRUE(refresh().stored);

  now_ += 2 * kDay;
  primary_.clear_requests();
  primary_.script("/6/1/1.png",
                  {Answer::status_only(429), Answer::validated("tile-v1", "\"e1\"", kDate)});
  TileRefresh after_pause = refresh();
  EXPECT_TRUE(after_pause.revalidated);
  ASSERT_EQ(primary_.requests().size(), 2u);
  for (const RecordedRequest& request : primary_.requests()) {
    EXPECT_EQ(request.headers.at("if-none-match"), "\"e1\"");
  }
  EXPECT_EQ(logs_.matching({"Rate limited (429) fetching tile z=6 x=1 y=1, backing off 2s"}).size(),
            1u);

  now_ += 2 * kDay;
  const std::int64_t fetched_at = row()->fetched_at;
  primary_.script("/6/1/1.png", {Answer::status_only(503)});
  EXPECT_EQ(refresh().kind, SourcesResult::Kind::Failed);
  EXPECT_EQ(row()->fetched_at, fetched_at);
  EXPECT_EQ(kept(), (TileValidators{"\"e1\"", kDate}));

  primary_.script("/6/2/1.png", {Answer::status_only(304)});  // no row: asked whole
  EXPECT_EQ(refresh(2).kind, SourcesResult::Kind::Failed);
  EXPECT_EQ(logs_
                .matching({"Primary upstream failed",
                           "err=\"Upstream 304 Not Modified for " + primary_.url("/6/2/1.png")})
                .size(),
            1u);
  EXPECT_EQ(series().fetches(Upstream::Primary, FetchResult::OtherStatus),
            2u);  // the 503 and this 304
}

TEST_F(RevalidationTest, BackgroundRefreshesRevalidateToo) {
  start(true, false, true);
  primary_.script("/6/1/1.png", {Answer::validated("tile-v1", "\"e1\"", kDate)});
  ASSERT_TRUE(refresh().stored);
  const auto before = identity();
  now_ += 2 * kDay;
  boost::asio::io_context ioc;
  refresh_in_background(*state_, state_->layers->at("base"), "base", 6, 1, 1, ioc.get_executor());
  ioc.run();
  EXPECT_EQ(series().refreshes(metrics::Refresh::Succeeded), 1u);
  EXPECT_EQ(last_request().headers["if-none-match"], "\"e1\"");
  EXPECT_EQ(row()->fetched_at, now_);
  EXPECT_EQ(identity(), before);
}

}  // namespace
}  // namespace quillmap::test
