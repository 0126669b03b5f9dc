// refresh_stale_in_background: a stale tile with a copy is answered at once and
// refreshed once, in the background, whatever the clients do meanwhile.
#include "tiles/background_refresh.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/in_process_service.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_files.hpp"
#include "tiles/routes.hpp"

namespace quillmap::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the service in process against a scripted upstream with one layer, "base". start() is
// separate from the fixture's setup so that each test picks its settings, and it must come before
// any helper that uses service_.
class BackgroundRefreshTest : public ::testing::Test {
 protected:
  void start(bool refresh_in_background = true, std::uint32_t slots = 16) {
    Config config = test_config(dir_.path() / "cache",
                                {{"base", upstream_.url("/{z}/{x}/{y}.png"), std::nullopt}}, 1);
    config.refresh_stale_in_background = refresh_in_background;
    config.background_refresh_slots = slots;
    service_.emplace(std::move(config));
  }

  // Caches the tile with these bytes, then makes its row two days old.
  void cache_stale(const std::string& zxy, const std::string& bytes) {
    upstream_.script("/" + zxy + ".png", {Answer::ok(bytes)});
    ASSERT_EQ(service_->get("/tiles/base/" + zxy + ".png").body, bytes);
    // Ageing the row by 172800 s (2 × 86400) makes the tile stale without waiting, while its file
    // stays untouched.
    service_->layer("base").db->locked([](sqlite::Connection& c) {
      return c.execute_batch("UPDATE tiles SET fetched_at = fetched_at - 172800");
    });
  }

  // Expects the row to exist, as both the scan result and the row are dereferenced unchecked.
  std::int64_t fetched_at(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    return (*service_->layer("base").db->scan(
                [&](sqlite::Connection& c) { return get_tile_meta(c, z, x, y); }))
        ->fetched_at;
  }

  TempDir dir_;
  FakeUpstream upstream_;
  LogCapture logs_;
  // Declared last and so destroyed first, while the upstream, the log capture and the directory it
  // uses still exist.
  std::optional<InProcessService> service_;
};

// The 1500 ms delay is what a test measures to tell whether a client waited for the upstream.
Answer slow(std::string body) {
  Answer answer = Answer::ok(std::move(body));
  answer.delay = 1500ms;
  return answer;
}

TEST_F(BackgroundRefreshTest, StaleCopyAtOnceOneUpstreamRequestThenTheNewTile) {
  start();
  cache_stale("6/1/1", "old");
  const std::int64_t before = fetched_at(6, 1, 1);
  upstream_.script("/6/1/1.png", {Answer::ok("new")});

  // The upstream holds the refresh until every client has its answer.
  upstream_.hold();
  // Ten clients ask at the same time, so the count below also shows that concurrent requests share
  // one refresh.
  std::vector<std::future<HttpResult>> answers;
  for (int i = 0; i < 10; ++i) {
    answers.push_back(
        std::async(std::launch::async, [&] { return service_->get("/tiles/base/6/1/1.png"); }));
  }
  // The result is only stored here, as the upstream has to be released before anything is checked:
  // a future from std::async blocks in its destructor until its request is done.
  const bool none_waited = std::ranges::all_of(answers, [](const auto& answer) {
    return answer.wait_for(10s) == std::future_status::ready;
  });
  upstream_.release();
  EXPECT_TRUE(none_waited) << "an answer waited for the upstream";
  for (auto& answer : answers) {
    HttpResult r = answer.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "old");
    EXPECT_EQ(r.headers["cache-control"], "public, max-age=86400");
  }

  // The refresh ends after the answers were sent, so the row has to be polled; a changed
  // fetched_at shows that the new tile is stored.
  ASSERT_TRUE(eventually([&] { return fetched_at(6, 1, 1) != before; }));
  EXPECT_EQ(upstream_.count("/6/1/1.png"), 2u);  // the first fill, then one refresh
  EXPECT_EQ(service_->get("/tiles/base/6/1/1.png").body, "new");
  EXPECT_GT(fetched_at(6, 1, 1), before);
  EXPECT_EQ(upstream_.count("/6/1/1.png"), 2u);  // fresh now: a hit
}

// Each round asks for the stale tile, lets its refresh fail and checks that the old file is still
// there. The next round works only if the failure did not stop later refreshes.
TEST_F(BackgroundRefreshTest, FailedRefreshKeepsTheCopyAndTheNextRequestTriesAgain) {
  start();
  cache_stale("6/2/2", "old");
  for (Answer failure : {Answer::status_only(503), Answer::status_only(404)}) {
    upstream_.script("/6/2/2.png", {failure});
    const std::size_t asked = upstream_.count("/6/2/2.png");
    EXPECT_EQ(service_->get("/tiles/base/6/2/2.png").body, "old");
    // Both conditions are needed. The upstream counts the request before the refresh has ended,
    // and a request made in that gap would find it still running and start none, while right after
    // the answer the refresh may not have reached the upstream yet.
    ASSERT_TRUE(eventually([&] {
      return upstream_.count("/6/2/2.png") > asked &&
             !service_->layer("base").refreshes->running({6, 2, 2});
    }));
    EXPECT_EQ(read_file(service_->layer("base").layout.tile_file(6, 2, 2)), "old");
  }
  EXPECT_EQ(
      logs_.matching({"WARN quillmap::routes: Primary upstream failed layer=base z=6 x=2 y=2"})
          .size(),
      1u);  // the 503; a 404 is no failure
  upstream_.script("/6/2/2.png", {Answer::ok("new")});
  EXPECT_EQ(service_->get("/tiles/base/6/2/2.png").body, "old");
  // Asking through the service itself is enough here: it returns "old" until the refresh has
  // stored the new bytes.
  ASSERT_TRUE(eventually([&] { return service_->get("/tiles/base/6/2/2.png").body == "new"; }));
}

// Covers the two cases in which the client has to wait: the setting is on but the tile's file is
// gone, and the setting is off although the stale file is there.
TEST_F(BackgroundRefreshTest, WithoutACopyOrWithoutTheKeyTheClientWaits) {
  for (bool key : {true, false}) {
    SCOPED_TRACE(key ? "key on, no copy" : "key off");
    start(key);
    if (key) {
      cache_stale("6/3/3", "old");
      // Only the file goes; the row stays, so the tile is still known and stale but there is
      // nothing to answer with.
      std::filesystem::remove(service_->layer("base").layout.tile_file(6, 3, 3));
    } else {
      cache_stale("6/3/3", "old");
    }
    upstream_.script("/6/3/3.png", {slow("new")});
    auto started = Clock::now();
    EXPECT_EQ(service_->get("/tiles/base/6/3/3.png").body, "new");
    // The answer can't have come sooner than the upstream's delay unless the client was served
    // without it.
    EXPECT_GE(Clock::now() - started, 1500ms);
    // The service is shut down before its cache directory is removed, so the second round starts
    // with an empty cache and its own setting.
    service_.reset();
    std::filesystem::remove_all(dir_.path() / "cache");
  }
}

// The value returned by begin holds the tile and its slot for as long as it lives, so first and
// second are kept in variables to fill both slots.
TEST(BackgroundRefreshes, OneRefreshPerTileAndNoMoreThanTheSlots) {
  BackgroundRefreshes refreshes(2);
  BackgroundRefreshes::Begin begun;
  auto first = refreshes.begin({1, 0, 0}, begun);
  EXPECT_EQ(begun, BackgroundRefreshes::Begin::Started);
  // A slot is still free at this point, so the refusal is due to the tile alone.
  EXPECT_FALSE(refreshes.begin({1, 0, 0}, begun));
  EXPECT_EQ(begun, BackgroundRefreshes::Begin::AlreadyRunning);
  auto second = refreshes.begin({1, 1, 0}, begun);
  EXPECT_TRUE(second);
  // A tile not yet being refreshed is refused here because two of two slots are taken.
  EXPECT_FALSE(refreshes.begin({1, 1, 1}, begun));
  EXPECT_EQ(begun, BackgroundRefreshes::Begin::NoSlot);
  // Letting go of the first frees its tile and its slot together, which is why the tile refused
  // above is accepted afterwards.
  first.reset();
  EXPECT_FALSE(refreshes.running({1, 0, 0}));
  EXPECT_TRUE(refreshes.begin({1, 1, 1}, begun));
}

}  // namespace
}  // namespace quillmap::test
