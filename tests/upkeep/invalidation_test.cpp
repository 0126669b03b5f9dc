// Expire and purge through the admin listener, against a service in the test
// process: what each selection reaches, what the next requests get, and that a
// rejected request changes nothing.
#include "upkeep/invalidation.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/cache_audit.hpp"
#include "support/fake_upstream.hpp"
#include "support/in_process_service.hpp"
#include "support/log_capture.hpp"
#include "support/run_coro.hpp"
#include "support/temp_files.hpp"

namespace quillmap::test {
namespace {

namespace json = boost::json;

// Gives each test its own cache directory, fake upstream and running service with the single layer
// "base". Requests go to the service, while layer() reaches into its state to plant rows or to
// check what a request left behind.
class InvalidationTest : public ::testing::Test {
 protected:
  InvalidationTest() {
    Config config = test_config(dir_.path() / "cache",
                                {{"base", upstream_.url("/{z}/{x}/{y}.png"), std::nullopt}});
    config.admin_bind_addr = "127.0.0.1:0";
    service_.emplace(std::move(config));
  }

  LayerState& layer() { return service_->layer("base"); }

  // Rows (no files) for every tile of zooms 0-6, fetched at time 1000.
  void insert_rows() {
    // One transaction for all 5461 rows (1 + 4 + 16 + ... + 4096); otherwise SQLite would commit
    // each insert by itself. The rows claim 10 bytes each but have no files.
    layer().db->locked([](sqlite::Connection& c) {
      EXPECT_TRUE(c.execute_batch("BEGIN"));
      for (std::uint8_t z = 0; z <= 6; ++z) {
        for (std::uint32_t x = 0; x < (1u << z); ++x) {
          for (std::uint32_t y = 0; y < (1u << z); ++y) {
            EXPECT_TRUE(write_tile_row(c, z, x, y, 1000, 10));
          }
        }
      }
      return c.execute_batch("COMMIT");
    });
  }

  // The rows whose fetched_at is 0, as "z/x/y" in key order.
  std::vector<std::string> expired_rows() {
    std::vector<std::string> rows;
    for (std::uint8_t z = 0; z <= 6; ++z) {
      auto zoom = layer().db->scan([z](sqlite::Connection& c) {
        // The range is inclusive, so zoom 3 ends at (1 << 3) - 1 = 7. The limit of 100000 is above
        // the 4096 tiles of zoom 6, so no zoom is cut short.
        std::uint32_t last = (1u << z) - 1;
        return list_rows_in_range(c, TileRange{z, 0, last, 0, last}, std::nullopt, 100000);
      });
      for (const TileMeta& row : *zoom) {
        if (row.fetched_at == 0) rows.push_back(fmt::format("{}/{}/{}", row.z, row.x, row.y));
      }
    }
    return rows;
  }

  std::int64_t row_count() {
    return layer().db->scan([](sqlite::Connection& c) { return layer_totals(c); })->tiles;
  }

  // A wrong status lets the test go on, but a body that is not a JSON object throws here and ends
  // the test as failed.
  json::object post(std::string_view target, std::string_view body, unsigned status = 200) {
    HttpResult answer = service_->admin_post(target, body);
    EXPECT_EQ(answer.status, status) << target << ": " << answer.body;
    EXPECT_EQ(answer.headers["content-type"], "application/json");
    return json::parse(answer.body).as_object();
  }

  TempDir dir_;
  FakeUpstream upstream_;
  LogCapture logs_;
  // Declared last so that it is destroyed first, while the upstream it fetches from and the
  // directory it writes to still exist. Optional because its config is only complete in the
  // constructor's body.
  std::optional<InProcessService> service_;
};

TEST_F(InvalidationTest, ExpireReachesTheListedTheBoxedOrAllCachedTiles) {
  insert_rows();
  // 3/1/1 and 3/1/1.png name the same tile and count once, the blank line is skipped and the
  // carriage return is dropped. 19/5/5 is a valid address without a row, so it counts as selected
  // but not as expired: 3 against 2.
  json::object listed = post("/layers/base/expire", "3/1/1\n3/1/1.png\n\n6/0/0\r\n19/5/5\n");
  EXPECT_EQ(listed, (json::object{{"layer", "base"}, {"selected", 3}, {"expired", 2}}));
  EXPECT_EQ(expired_rows(), (std::vector<std::string>{"3/1/1", "6/0/0"}));
  EXPECT_FALSE(
      logs_.matching({"Expired tiles layer=base selection=list selected=3 expired=2"}).empty());

  // Zooms 5-6 of a box strictly inside tiles: 2x2 tiles at zoom 5, 3x3 at zoom 6.
  json::object boxed = post("/layers/base/expire?bbox=1,1,12,12&min_zoom=5&max_zoom=19", "");
  // At zoom 5 a tile is 11.25 degrees wide, so the box touches columns 16-17 and rows 14-15; at
  // zoom 6 it touches columns 32-34 and rows 29-31. Zooms 7-19 hold no rows here and add nothing
  // to expired.
  EXPECT_EQ(boxed["expired"], 2 * 2 + 3 * 3);
  std::vector<std::string> expired = expired_rows();
  for (const char* tile : {"5/16/15", "5/17/14", "6/32/31", "6/34/29", "6/33/30"}) {
    EXPECT_NE(std::ranges::find(expired, tile), expired.end()) << tile;
  }
  EXPECT_EQ(expired.size(), 2u + 13u);

  json::object all = post("/layers/base/expire?all=1", "");
  EXPECT_EQ(all["selected"], row_count());
  // Rows already at 0 count again: 15 of the 5461 were expired above, yet the answer reports them
  // all.
  EXPECT_EQ(all["expired"], row_count());
  EXPECT_EQ(static_cast<std::int64_t>(expired_rows().size()), row_count());
}

TEST_F(InvalidationTest, ExpiredTileIsFetchedAgainAndServedStaleWhenTheUpstreamFails) {
  upstream_.script("/4/3/5.png",
                   {Answer::ok("first"), Answer::ok("second"), Answer::status_only(500)});
  ASSERT_EQ(service_->get("/tiles/base/4/3/5.png").body, "first");
  ASSERT_EQ(service_->get("/tiles/base/4/3/5.png").body, "first");  // a hit
  ASSERT_EQ(upstream_.requests().size(), 1u);

  post("/layers/base/expire", "4/3/5\n");
  EXPECT_EQ(service_->get("/tiles/base/4/3/5.png").body, "second");
  EXPECT_EQ(upstream_.requests().size(), 2u);

  post("/layers/base/expire", "4/3/5\n");
  HttpResult offline = service_->get("/tiles/base/4/3/5.png");
  EXPECT_EQ(offline.status, 200u);
  EXPECT_EQ(offline.body, "second");
  // At least 3 rather than exactly 3, so the test holds whether or not a failed fetch is retried.
  EXPECT_GE(upstream_.requests().size(), 3u);
}

TEST_F(InvalidationTest, PurgeRemovesFilesAndRowsAndTheTotalsFollow) {
  upstream_.set_default(Answer::ok("0123456789"));
  for (const char* tile : {"2/1/1", "2/1/2", "2/2/1", "3/0/0"}) {
    ASSERT_EQ(service_->get(std::string("/tiles/base/") + tile + ".png").status, 200u);
  }
  // Read before the purge so that the total is already being kept, at 4 tiles of 10 bytes; the
  // later reads then show whether the purge adjusted it.
  auto before = run_coro(layer().db->recorded_totals());
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, (LayerTotals{40, 4}));

  // At zoom 2 a tile is 90 degrees wide, so the box's east edge and its southern edge, the
  // equator, both fall on tile borders. Such an edge does not take in the neighbour: 2/2/1 to the
  // east and 2/1/2 to the south stay, and only 2/1/1 goes.
  json::object purged = post("/layers/base/purge?bbox=-90,0,0,60&min_zoom=2&max_zoom=2", "");
  EXPECT_EQ(purged,
            (json::object{{"layer", "base"}, {"selected", 1}, {"purged", 1}, {"freed_bytes", 10}}));
  EXPECT_FALSE(std::filesystem::exists(layer().layout.tile_file(2, 1, 1)));
  EXPECT_TRUE(std::filesystem::exists(layer().layout.tile_file(2, 1, 2)));
  EXPECT_EQ(*run_coro(layer().db->recorded_totals()), (LayerTotals{30, 3}));

  json::object rest = post("/layers/base/purge?all=1", "");
  EXPECT_EQ(rest["purged"], 3);
  EXPECT_EQ(rest["freed_bytes"], 30);
  EXPECT_EQ(*run_coro(layer().db->recorded_totals()), (LayerTotals{0, 0}));
  EXPECT_EQ(row_count(), 0);
  EXPECT_FALSE(std::filesystem::exists(layer().layout.tile_file(3, 0, 0)));
  EXPECT_FALSE(logs_
                   .matching({"Purged tiles layer=base selection=all selected=3 purged=3 "
                              "freed_bytes=30"})
                   .empty());
}

TEST_F(InvalidationTest, TotalsStayExactWhileRequestsStoreAndHitMeanwhile) {
  upstream_.set_default(Answer::ok("0123456789"));
  for (std::uint32_t x = 0; x < 64; ++x) {
    for (std::uint32_t y = 0; y < 4; ++y) {
      ASSERT_EQ(service_->get(fmt::format("/tiles/base/6/{}/{}.png", x, y)).status, 200u);
    }
  }
  // Anchors the total on the 256 tiles stored so far, so it has to be kept right through the load
  // below instead of being counted for the first time at the end.
  ASSERT_TRUE(run_coro(layer().db->recorded_totals()));
  std::atomic<bool> done = false;
  std::vector<std::thread> clients;
  std::atomic<int> failures = 0;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (std::uint32_t i = 0; !done; ++i) {
        // Each client walks 64 tiles, one in every column because 7 shares no factor with 64. No
        // two clients share a tile: x + y modulo 8 is 0, 6, 4 and 2 for c = 0 to 3.
        std::uint32_t x = (i * 7 + c * 13) % 64, y = (i + c) % 8;  // rows 4-7 are new tiles
        if (service_->get(fmt::format("/tiles/base/6/{}/{}.png", x, y)).status != 200) ++failures;
      }
    });
  }
  // No ASSERT may stand between starting and joining the clients: its early return would destroy
  // joinable threads, which calls std::terminate.
  for (int round = 0; round < 3; ++round) {
    post("/layers/base/expire?all=1", "");
    // The north-west quarter of zoom 6, columns 0-31 and rows 0-31: tiles there are purged while
    // clients ask for them, and those in columns 32-63 stay.
    post("/layers/base/purge?bbox=-180,0,0,85&min_zoom=6&max_zoom=6", "");
  }
  done = true;
  // The clients must be done before the two totals are read, or a store between the reads would
  // make them differ.
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures, 0);
  auto recorded = run_coro(layer().db->recorded_totals());
  auto counted = layer().db->scan([](sqlite::Connection& c) { return layer_totals(c); });
  ASSERT_TRUE(recorded && counted);
  EXPECT_EQ(*recorded, *counted);
}

// A store of the tile between the purge's listing and its file removal keeps
// its row and its file: a store before the row delete (which then skips the
// new row), and one at the moment the file is taken aside (after the delete).
TEST_F(InvalidationTest, PurgeNeverRemovesTheFileOfAStoreThatBeganMeanwhile) {
  for (bool at_park : {false, true}) {
    SCOPED_TRACE(at_park ? "stored as the file is parked" : "stored after the listing");
    upstream_.script("/5/1/1.png", {Answer::ok("v1")});
    ASSERT_EQ(service_->get("/tiles/base/5/1/1.png").body, "v1");
    // Returns only once the new tile is stored, so the hook holds up the purge until then. The 6
    // bytes of v2-new against the 2 of v1 tell whose row and file remain.
    auto store_again = [&] {
      ASSERT_TRUE(run_coro(layer().store_tile(5, 1, 1, make_bytes(std::string("v2-new")))));
    };
    InvalidationHooks hooks;
    if (at_park) {
      hooks.files.parked = [&](std::uint8_t, std::uint32_t, std::uint32_t) { store_again(); };
    } else {
      hooks.listed = [&](const std::vector<TileMeta>&) { store_again(); };
    }
    TileSelection one{TileSelection::Kind::List, {TileAddress{5, 1, 1}}, {}};
    ASSERT_TRUE(run_coro(invalidate(layer(), "base", one, InvalidationKind::Purge, hooks)));
    auto row = layer().db->scan([](sqlite::Connection& c) { return get_tile_meta(c, 5, 1, 1); });
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->file_size, 6);
    EXPECT_EQ(read_file(dir_.path() / "cache/base/5/1/1.png"), "v2-new");
    // Without a hook the same purge does remove the tile. The next round depends on it: its first
    // get must miss to fetch the newly scripted v1.
    ASSERT_TRUE(run_coro(invalidate(layer(), "base", one, InvalidationKind::Purge)));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "cache/base/5/1/1.png"));
  }
}

// The probe that found it: clients fetching tiles while every round expires
// and then purges them all; afterwards every row has its whole file.
TEST_F(InvalidationTest, PurgesUnderConcurrentStoresLeaveEveryRowWithItsFile) {
  upstream_.set_default(Answer::ok("0123456789"));
  std::atomic<bool> done = false;
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      for (std::uint32_t i = 0; !done; ++i) {
        // Keeps the load on 36 tiles so that stores and purges collide. x - 5y is -4c modulo 12,
        // which gives three sets of 12 tiles with two clients on each: clients 0 and 3, for
        // instance, both ask for 4/9/9.
        std::uint32_t x = (i * 5 + c * 11) % 12, y = (i + c * 3) % 12;
        service_->get(fmt::format("/tiles/base/4/{}/{}.png", x, y));
      }
    });
  }
  for (int round = 0; round < 10; ++round) {
    post("/layers/base/expire?all=1", "");
    post("/layers/base/purge?all=1", "");
  }
  done = true;
  for (auto& client : clients) client.join();
  CacheAudit audit = audit_layer(
      dir_.path() / "cache/base",
      [](std::uint8_t, std::uint32_t, std::uint32_t) { return std::string("0123456789"); });
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(audit.problems.empty()) << audit.problems.front();
}

TEST_F(InvalidationTest, RejectedRequestsSayWhatIsWrongAndChangeNothing) {
  insert_rows();
  struct Case {
    const char* target;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"/layers/base/expire", "", "no selection"},
      {"/layers/base/expire", " \n\n", "no selection"},
      {"/layers/base/expire?all=1", "3/1/1\n", "more than one selection"},
      {"/layers/base/expire?all=1&bbox=0,0,1,1&min_zoom=0&max_zoom=1", "",
       "more than one selection"},
      {"/layers/base/expire", "3/1/1\n12/5\n", "line 2: \"12/5\" is not z/x/y"},
      {"/layers/base/expire", "3/1/1\n3/a/1\n", "line 2: \"3/a/1\" is not z/x/y"},
      {"/layers/base/purge", "3/1/1\n\n20/0/0\n", "line 3: zoom 20 is above 19"},
      {"/layers/base/expire", "3/8/1\n", "line 1: column 8 is out of range for zoom 3 (0-7)"},
      {"/layers/base/expire", "3/1/9\n", "line 1: row 9 is out of range for zoom 3 (0-7)"},
      {"/layers/base/expire?bbox=10,0,5,1&min_zoom=0&max_zoom=3", "",
       "bbox min_lon (10) is east of max_lon (5)"},
      {"/layers/base/expire?bbox=0,10,1,5&min_zoom=0&max_zoom=3", "",
       "bbox min_lat (10) is north of max_lat (5)"},
      {"/layers/base/expire?bbox=-181,0,1,1&min_zoom=0&max_zoom=3", "",
       "bbox min_lon -181 is outside ±180"},
      {"/layers/base/expire?bbox=0,0,1,86&min_zoom=0&max_zoom=3", "",
       "bbox max_lat 86 is outside ±85.0511"},
      {"/layers/base/expire?bbox=0,0,1&min_zoom=0&max_zoom=3", "",
       "bbox must be min_lon,min_lat,max_lon,max_lat in degrees"},
      {"/layers/base/expire?bbox=0,0,1,1&min_zoom=5&max_zoom=3", "",
       "min_zoom (5) is above max_zoom (3)"},
      {"/layers/base/expire?bbox=0,0,1,1&min_zoom=0&max_zoom=20", "", "max_zoom 20 is above 19"},
      {"/layers/base/expire?bbox=0,0,1,1&min_zoom=x&max_zoom=3", "",
       "min_zoom must be a whole number from 0 to 19"},
      {"/layers/base/expire?bbox=0,0,1,1", "", "bbox needs min_zoom and max_zoom"},
      {"/layers/base/expire?min_zoom=1&max_zoom=3", "3/1/1\n", "go with bbox only"},
      {"/layers/base/purge?all=yes", "", "all must be 1"},
      {"/layers/base/purge?all=true", "", "all must be 1"},
      {"/layers/base/expire?bbox=%2B-5,0,1,1&min_zoom=0&max_zoom=3", "",
       "bbox must be min_lon,min_lat,max_lon,max_lat in degrees"},
      {"/layers/base/purge?everything=1", "", "unknown parameter \"everything\""},
  };
  const std::int64_t rows = row_count();
  for (const Case& c : cases) {
    json::object answer = post(c.target, c.body, 400);
    std::string error(answer["error"].as_string());
    EXPECT_NE(error.find(c.error), std::string::npos) << c.target << " -> " << error;
  }
  EXPECT_EQ(row_count(), rows);
  EXPECT_TRUE(expired_rows().empty());

  post("/layers/nowhere/expire?all=1", "", 404);
  EXPECT_EQ(http_request(service_->admin_port(), "GET", "/layers/base/purge").status, 405u);
  // Checked last, so that it covers the 404 and 405 answers as well as the rejected selections.
  EXPECT_TRUE(logs_.matching({"Expired tiles"}).empty());
  EXPECT_TRUE(logs_.matching({"Purged tiles"}).empty());
}

TEST_F(InvalidationTest, StatusFiguresCountRequestsAndTheCache) {
  upstream_.set_default(Answer::ok("tile"));
  service_->get("/tiles/base/1/0/0.png");
  service_->get("/tiles/base/1/0/0.png");
  HttpResult answer = http_request(service_->admin_port(), "GET", "/layers");
  ASSERT_EQ(answer.status, 200u);
  json::object layer = json::parse(answer.body).at("layers").as_array().at(0).as_object();
  EXPECT_EQ(layer["name"], "base");
  // Two requests for one tile leave one row, with the 4 bytes of "tile".
  EXPECT_EQ(layer["tiles"], 1);
  EXPECT_EQ(layer["bytes"], 4);
  EXPECT_EQ(layer["max_bytes"], 1073741824);
  EXPECT_TRUE(layer["last_eviction"].is_null());
  HttpResult page = http_request(service_->admin_port(), "GET", "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("/leaflet/leaflet.js"), std::string::npos);
}

}  // namespace
}  // namespace quillmap::test
