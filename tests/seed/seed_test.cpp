// Seeding: the tile arithmetic, the [seed] checks, runs against an in-process
// service with a scripted upstream, and the quillmap-seed command itself.
#include "seed/seed.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "support/fake_upstream.hpp"
#include "support/in_process_service.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "support/run_coro.hpp"
#include "support/service_process.hpp"
#include "support/temp_files.hpp"
#include "two_nodes.hpp"

namespace quillmap::test {
namespace {

namespace asio = boost::asio;

// Takes latitudes before longitudes and zooms last, while SeedConfig lists the zooms first. A call
// without zooms covers zoom 0 alone.
SeedConfig box(double min_lat, double max_lat, double min_lon, double max_lon,
               std::uint8_t min_zoom = 0, std::uint8_t max_zoom = 0) {
  // The values are matched to the fields by position. Several neighbours share a type, so
  // reordering the fields of SeedConfig would still compile here and silently swap bounds. The
  // trailing 4 and 0 are the parallelism and the delay, which tests that run a seeder can
  // overwrite.
  return SeedConfig{min_zoom, max_zoom, min_lat, max_lat, min_lon, max_lon, 4, 0};
}

// Uses EXPECT rather than ASSERT so that one failing row of a table reports all four bounds and
// the later rows still run. The text in what tells the rows apart.
void expect_range(const TileRange& r, std::uint32_t min_x, std::uint32_t max_x, std::uint32_t min_y,
                  std::uint32_t max_y, const std::string& what) {
  EXPECT_EQ(r.min_x, min_x) << what;
  EXPECT_EQ(r.max_x, max_x) << what;
  EXPECT_EQ(r.min_y, min_y) << what;
  EXPECT_EQ(r.max_y, max_y) << what;
}

TEST(TileRange, PointsFallInTheKnownTilesOfCities) {
  struct City {
    const char* name;
    double lat, lon;
    std::uint8_t z;
    std::uint32_t x, y;
  };
  // Column by hand for Berlin at zoom 5: (13.405 + 180) / 360 * 32 = 17.19, so 17. London lies
  // just west of the zero meridian and so falls in column 0 at zoom 1, not 1. The zoom 19 rows
  // need full double precision, as a tile there spans less than 0.001 degrees of longitude.
  for (const City& c : {
           City{"Berlin", 52.52, 13.405, 5, 17, 10},
           City{"Berlin", 52.52, 13.405, 10, 550, 335},
           City{"Berlin", 52.52, 13.405, 19, 281666, 171942},
           City{"London", 51.5074, -0.1278, 1, 0, 0},
           City{"London", 51.5074, -0.1278, 14, 8186, 5448},
           City{"Tokyo", 35.6762, 139.6503, 10, 909, 403},
           City{"Sydney", -33.8688, 151.2093, 5, 29, 19},
           City{"Sydney", -33.8688, 151.2093, 14, 15073, 9831},
           City{"Santiago", -33.4489, -70.6693, 1, 0, 1},
           City{"Santiago", -33.4489, -70.6693, 19, 159224, 313886},
       }) {
    // The box has no width or height, so both ends of the range must land on the same tile instead
    // of giving an empty range.
    TileRange r = tile_range(box(c.lat, c.lat, c.lon, c.lon), c.z);
    expect_range(r, c.x, c.x, c.y, c.y, std::string(c.name) + " z" + std::to_string(c.z));
  }
}

TEST(TileRange, EdgesZoomZeroAndTheMercatorClamp) {
  struct Case {
    const char* what;
    SeedConfig seed;
    std::uint8_t z;
    std::uint32_t min_x, max_x, min_y, max_y;
  };
  // The upper column and row are exclusive when an edge lies exactly on a border. In "borders at
  // zoom 2", longitude 0 is column 2.0 and latitude 0 is row 2.0, yet both maxima are 1. The point
  // at 0,0 shows the limit of that rule: the maximum may not drop below the minimum, so tile 1/1
  // is still chosen. Longitude 180 would be column 8 at zoom 3 and must give 7. Latitudes past
  // about 85.05 degrees fall in the first or last row.
  for (const Case& c : {
           Case{"zoom 0 holds any box", box(47, 55, 5.5, 15.5), 0, 0, 0, 0, 0},
           Case{"the whole globe", box(-90, 90, -180, 180), 3, 0, 7, 0, 7},
           Case{"beyond the Mercator limit", box(85.06, 89.9, -180, -179.9), 4, 0, 0, 0, 0},
           Case{"south pole", box(-90, -86, 179.9, 180), 4, 15, 15, 15, 15},
           // Edges on tile borders take in no tile beyond them.
           Case{"north-west quarter", box(0, 85, -180, 0), 1, 0, 0, 0, 0},
           Case{"south-east quarter", box(-85, 0, 0, 180), 1, 1, 1, 1, 1},
           Case{"borders at zoom 2", box(0, 70, -90, 0), 2, 1, 1, 0, 1},
           Case{"a point on a corner", box(0, 0, 0, 0), 1, 1, 1, 1, 1},
           Case{"Berlin area", box(52.3, 52.7, 13.0, 13.8), 10, 548, 551, 334, 336},
           Case{"the example box", box(47, 55, 5.5, 15.5), 12, 2110, 2224, 1295, 1440},
       }) {
    expect_range(tile_range(c.seed, c.z), c.min_x, c.max_x, c.min_y, c.max_y, c.what);
  }
}

TEST(TileWalk, GivesEveryTileOnceZoomByZoomAndLayerByLayer) {
  // The box covers 1 x 2 tiles at zoom 8, 2 x 2 at zoom 9 and 4 x 3 at zoom 10. That is 18 tiles
  // per layer and 36 for the two layers.
  TileWalk walk(box(52.3, 52.7, 13.0, 13.8, 8, 10), 2);
  EXPECT_EQ(walk.tiles_per_layer(), 2u + 4u + 12u);
  EXPECT_EQ(walk.total(), 36u);
  std::vector<std::tuple<std::uint8_t, std::size_t, std::uint32_t, std::uint32_t>> seen;
  while (auto tile = walk.next()) seen.emplace_back(tile->z, tile->layer, tile->x, tile->y);
  // The loop above has already received the empty result once. Asking again must stay empty and
  // not restart the walk.
  EXPECT_FALSE(walk.next());
  ASSERT_EQ(seen.size(), 36u);
  EXPECT_TRUE(std::ranges::is_sorted(seen));  // zoom, then layer, then column, then row
  // is_sorted accepts equal neighbours, so duplicates need this separate check. In a sorted list
  // equal tiles are adjacent, which makes one pass enough.
  EXPECT_EQ(std::ranges::adjacent_find(seen), seen.end());
  EXPECT_EQ(seen.front(), std::make_tuple(std::uint8_t{8}, std::size_t{0}, 137u, 83u));
  EXPECT_EQ(seen.back(), std::make_tuple(std::uint8_t{10}, std::size_t{1}, 551u, 336u));

  // The whole planet down to zoom 19 is counted without walking it.
  TileWalk planet(box(-90, 90, -180, 180, 0, 19), 3);
  // The sum of 4^z for zooms 0 to 19. It is far beyond 32 bits, so the counting has to be done in
  // 64 bits, as does the product with the layer count below.
  EXPECT_EQ(planet.tiles_per_layer(), 366'503'875'925u);  // (4^20 - 1) / 3
  EXPECT_EQ(planet.total(), 3 * 366'503'875'925u);
  // Taking one tile has to work without building the list first, which would hold over a thousand
  // billion entries.
  auto first = planet.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->z, 0);
}

TEST(SeedConfigCheck, RejectsWhatTheSeederCannotWalkAndNamesTheKey) {
  struct Case {
    const char* key;  // the line of the [seed] table to replace
    const char* value;
    const char* error;
  };
  // Each row changes one key of a table that is otherwise valid, so the message can come from that
  // key alone. The delay limit is the largest number of milliseconds that still fits a signed
  // 64-bit count of nanoseconds: 9223372036854 * 1000000 is just below 9223372036854775807, and
  // one millisecond more is above it. NaN needs its own row because it compares false with both
  // bounds, so a test for "too small or too large" would let it pass.
  for (const Case& c : {
           Case{"min_lon", "20.0",
                "seed.min_lon (20) is east of seed.max_lon (15.5); boxes "
                "across the antimeridian are not supported"},
           Case{"min_lat", "56.0", "seed.min_lat (56) is north of seed.max_lat (55)"},
           Case{"max_zoom", "20", "seed.max_zoom must be at most 19, not 20"},
           Case{"min_zoom", "6", "seed.min_zoom (6) is above seed.max_zoom (5)"},
           Case{"parallelism", "0", "seed.parallelism must be from 1 to 1024, not 0"},
           Case{"parallelism", "1025", "seed.parallelism must be from 1 to 1024, not 1025"},
           Case{"delay_ms", "9223372036855",
                "seed.delay_ms must be at most 9223372036854, not 9223372036855"},
           Case{"delay_ms", "9223372036854775807",
                "seed.delay_ms must be at most 9223372036854, not 9223372036854775807"},
           Case{"max_lat", "90.5", "seed.max_lat must be a latitude from -90 to 90, not 90.5"},
           Case{"min_lat", "nan", "seed.min_lat must be a latitude from -90 to 90, not NaN"},
           Case{"max_lon", "inf", "seed.max_lon must be a longitude from -180 to 180, not inf"},
       }) {
    TempDir dir;
    std::string text =
        make_config("127.0.0.1:0", dir.path(), {{"a", "http://127.0.0.1:1/{z}", std::nullopt}});
    // The newline in front and the " = " behind make this match a whole key at the start of a
    // line, not a part of a longer one.
    std::size_t at = text.find(fmt::format("\n{} = ", c.key));
    ASSERT_NE(at, std::string::npos);
    // Replaces the line from after its leading newline up to the next one, leaving both newlines
    // in place. For "\nmin_lat = 47.0\n" found at 0, the next newline is at 15 and 15 - 0 - 1 = 14
    // characters are replaced.
    text.replace(at + 1, text.find('\n', at + 1) - at - 1, std::string(c.key) + " = " + c.value);
    auto config = parse_config(text);
    // Parsing and checking are separate steps: parse_config takes these values, and
    // check_seed_config is what refuses them. A range check moved into the parser would fail here.
    ASSERT_TRUE(config) << c.key << ": the service accepts every such table";
    auto checked = check_seed_config(config->seed);
    ASSERT_FALSE(checked) << c.key << " = " << c.value;
    EXPECT_EQ(checked.error().message, c.error);
  }
  // The limits themselves are allowed: the full globe down to zoom 19, and below it a box that is
  // a single point at a single zoom.
  EXPECT_TRUE(check_seed_config(box(-90, 90, -180, 180, 0, 19)));
  EXPECT_TRUE(check_seed_config(box(52.5, 52.5, 13.4, 13.4, 7, 7)));
}

TEST(PercentEncode, KeepsUnreservedBytesAndEncodesTheRest) {
  EXPECT_EQ(percent_encode("osm-v2_x.y~z"), "osm-v2_x.y~z");
  // Encoding works on bytes, not characters: "ä" is the two UTF-8 bytes C3 A4 and becomes two
  // escapes. The slash is encoded too, so a layer name stays one path segment.
  EXPECT_EQ(percent_encode("two words/ä?#%"), "two%20words%2F%C3%A4%3F%23%25");
  // Dots stay as they are inside a longer name, as in the first check, but a name that is just
  // ".." is encoded, since as a path segment it would mean the parent.
  EXPECT_EQ(percent_encode(".."), "%2E%2E");
  EXPECT_EQ(percent_decode(percent_encode("a b/..")), "a b/..");
}

// A service with two layers on one scripted upstream, and the seeder's view of it.
class SeedRunTest : public ::testing::Test {
 protected:
  // The layers use different upstream paths, /a/ and /b/, so a test can script an answer for one
  // layer's tile alone. The space in the second name makes the run depend on percent-encoding. The
  // service is created here because its configuration needs the upstream's address.
  void SetUp() override {
    Answer tile = Answer::ok("png-bytes");
    tile.delay = std::chrono::milliseconds(5);  // keeps several requests in flight
    upstream_.set_default(tile);
    service_.emplace(test_config(
        dir_.path() / "cache", {{"base", upstream_.url("/a/{z}/{x}/{y}.png"), std::nullopt},
                                {"two words", upstream_.url("/b/{z}/{x}/{y}.png"), std::nullopt}}));
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(service_->port()); }

  // Seeds the Berlin box at zooms 8 to 10 with 3 slots and a 7 ms delay, tracking
  // the slots that are waiting for an answer or pausing.
  SeedReport seed() {
    // Cleared so that a test can call seed() twice and check each run by itself. printed_ is not
    // cleared and keeps the text of earlier runs.
    asked_.clear();
    pauses_.clear();
    busy_ = max_busy_ = 0;
    SeedConfig seed = box(52.3, 52.7, 13.0, 13.8, 8, 10);
    seed.parallelism = 3;
    seed.delay_ms = 7;
    // A coroutine lambda reaches its captures through the closure object, so the closure must
    // outlive the call. It does, as the seeder given the hooks lives until run_coro returns.
    auto head = [this](std::string url) -> asio::awaitable<ClientResult> {
      // Stored before the request is sent, because url is moved away below.
      asked_.push_back(url);
      // busy_ goes up before the wait and down after it, here and in pause, so its peak is the
      // number of slots that were asking or pausing at the same moment.
      max_busy_ = std::max(max_busy_, ++busy_);
      ClientResult result = co_await client_->head(std::move(url), "quillmap-seed-test");
      --busy_;
      co_return result;
    };
    auto pause = [this](std::chrono::milliseconds delay) -> asio::awaitable<void> {
      // Records the delay the seeder asked for but waits 1 ms, which keeps the run short. The wait
      // still suspends, so other slots get to run and a pause overlapping its own slot's request
      // would show in max_busy_.
      pauses_.push_back(delay);
      max_busy_ = std::max(max_busy_, ++busy_);
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
      --busy_;
    };
    auto print = [this](std::string_view text) { printed_ += text; };
    Seeder seeder({base_url(), {"base", "two words"}, seed, ProgressStyle::Plain},
                  {head, print, pause});
    return run_coro(seeder.run());
  }

  // Builds the list from literal ranges and not from TileWalk, so an error in the walk can't hide
  // by appearing on both sides. It gives 2 + 4 + 12 URLs for each of the two layers.
  std::vector<std::string> expected_urls() const {
    std::vector<std::string> urls;
    struct Range {
      int z, min_x, max_x, min_y, max_y;
    };
    for (const char* layer : {"/tiles/base/", "/tiles/two%20words/"}) {
      for (Range r :
           {Range{8, 137, 137, 83, 84}, {9, 274, 275, 167, 168}, {10, 548, 551, 334, 336}}) {
        for (int x = r.min_x; x <= r.max_x; ++x) {
          for (int y = r.min_y; y <= r.max_y; ++y) {
            urls.push_back(fmt::format("{}{}{}/{}/{}.png", base_url(), layer, r.z, x, y));
          }
        }
      }
    }
    // With three slots the order of the requests isn't fixed, so both lists are compared sorted.
    // This is text order, in which zoom 10 comes before zoom 8.
    std::ranges::sort(urls);
    return urls;
  }

  // Members are destroyed in reverse order, so the service stops before the upstream it calls and
  // the cache directory it uses are gone. Keep service_ below both.
  TempDir dir_;
  LogCapture logs_;
  FakeUpstream upstream_;
  std::optional<InProcessService> service_;
  std::shared_ptr<HttpClient> client_ = *HttpClient::create();
  std::vector<std::string> asked_;
  std::vector<std::chrono::milliseconds> pauses_;
  int busy_ = 0;
  int max_busy_ = 0;
  std::string printed_;
};

TEST_F(SeedRunTest, AsksForEveryTileOnceCountsTheAnswersAndKeepsToItsSlots) {
  // Three tiles don't get the default answer, so 36 - 3 = 33 count as ok.
  upstream_.script("/a/9/274/167.png", {Answer::status_only(404)});
  upstream_.script("/b/10/550/335.png", {Answer::status_only(404)});
  upstream_.script("/a/10/548/334.png", {Answer::status_only(503)});
  SeedReport report = seed();

  std::ranges::sort(asked_);
  EXPECT_EQ(asked_, expected_urls());
  EXPECT_EQ(report.total, 36u);
  EXPECT_EQ(report.counts.ok, 33u);
  EXPECT_EQ(report.counts.not_found, 2u);
  EXPECT_EQ(report.counts.unavailable, 1u);
  EXPECT_EQ(report.counts.other + report.counts.failed, 0u);
  EXPECT_FALSE(report.interrupted);
  // The 503 causes this status. The second run below still has its two 404s and ends with 0, so a
  // missing tile alone is no failure.
  EXPECT_EQ(seed_exit_status(report), 1);
  // The seeder sends HEAD requests, but the service has to issue a full GET upstream, or there
  // would be no tile body to store.
  EXPECT_EQ(upstream_.requests().size(), 36u);  // the service fetched each miss once
  EXPECT_EQ(upstream_.requests()[0].method, "GET");
  // Each slot pauses between an answer and its next request, never beside them.
  EXPECT_LE(max_busy_, 3);
  // The first request of each of the 3 slots goes out without a pause, and the other 33 have one
  // before them. No pause follows the last tiles.
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(36 - 3, std::chrono::milliseconds(7)));
  EXPECT_NE(printed_.find("Seeded 36 of 36 tiles in "), std::string::npos) << printed_;
  EXPECT_NE(printed_.find("  200: 33  404: 2  503: 1  other status: 0  no answer: 0\n"),
            std::string::npos)
      << printed_;

  // Once the upstream is back, a second run fetches only what is not cached.
  upstream_.script("/a/10/548/334.png", {Answer::ok("png-bytes")});
  // Resets the record so that the count below covers the second run alone.
  upstream_.clear_requests();
  SeedReport again = seed();
  EXPECT_EQ(again.counts.ok, 34u);
  EXPECT_EQ(again.counts.not_found, 2u);
  EXPECT_EQ(seed_exit_status(again), 0);
  // One fetch for the tile that answered 503 and two for the 404s, which weren't kept. The other
  // 33 tiles come from the cache.
  EXPECT_EQ(upstream_.requests().size(), 3u);
}

TEST(SeedRun, GivesUpWhenTheServiceDoesNotAnswer) {
  auto client = *HttpClient::create();
  std::string base = "http://127.0.0.1:" + std::to_string(free_port());
  // Zoom 12 alone has 115 x 146 = 16790 tiles in this box, so the run must end by giving up and
  // can't simply run out of tiles.
  SeedConfig seed = box(47, 55, 5.5, 15.5, 0, 12);
  seed.parallelism = 2;
  std::string printed;
  auto head = [client](std::string url) { return client->head(std::move(url), "t"); };
  auto print = [&printed](std::string_view text) { printed += text; };
  // No pause hook is passed, which fits the delay of 0 set by box().
  Seeder seeder({base, {"a"}, seed, ProgressStyle::Plain}, {head, print});
  SeedReport report = run_coro(seeder.run());
  // The 20th failure in a row stops the run. With two slots, one more request may already be under
  // way and fail as well, so 21 is also right.
  EXPECT_GE(report.counts.failed, 20u);
  EXPECT_LE(report.counts.failed, 21u);  // the other slot's request in flight
  EXPECT_EQ(report.counts.done(), report.counts.failed);
  // Giving up is reported through gave_up and is kept apart from a requested stop, though both end
  // with status 1.
  EXPECT_FALSE(report.interrupted);
  EXPECT_TRUE(report.first_failure.starts_with("error sending request for url (" + base +
                                               "/tiles/a/0/0/0.png)"))
      << report.first_failure;
  EXPECT_TRUE(report.gave_up.starts_with(
      "20 requests in a row got no answer, the last: error sending request for url ("))
      << report.gave_up;
  EXPECT_EQ(seed_exit_status(report), 1);
  EXPECT_NE(printed.find("Stopped after "), std::string::npos) << printed;
}

// Answers at once, with parallelism 1: the requests go in the walk's order, the
// last progress line reaches a terminal before the summary, and a stop from a
// slot's pause sends no request for the tile the slot had taken.
TEST(SeedRun, PrintsTheLastLineForATerminalAndAStopInAPauseSendsNoMore) {
  struct Case {
    ProgressStyle style;
    int stop_at_pause;  // 0: never
    std::size_t asked;
    std::string last_line;  // up to the rate, or empty when none is printed
    std::string summary;
  };
  for (const Case& c : {
           Case{ProgressStyle::Live, 0, 36, "\r36/36 100.0% ", "Seeded 36 of 36 tiles in "},
           Case{ProgressStyle::Plain, 3, 3, "", "Interrupted after 3 of 36 tiles in "},
       }) {
    SeedConfig seed = box(52.3, 52.7, 13.0, 13.8, 8, 10);
    seed.parallelism = 1;
    seed.delay_ms = 7;
    std::vector<std::string> asked;
    std::string printed;
    int pauses = 0;
    // The pause hook has to call the seeder, but the seeder is constructed from the hooks. The
    // pointer breaks that circle and is set before run() starts, so it is not null when a pause
    // happens.
    Seeder* running = nullptr;
    auto head = [&asked](std::string url) -> asio::awaitable<ClientResult> {
      asked.push_back(std::move(url));
      ClientResponse answer;
      answer.status = 200;
      co_return answer;
    };
    auto pause = [&](std::chrono::milliseconds) -> asio::awaitable<void> {
      // Pauses are counted from 1, so a stop_at_pause of 0 matches none of them.
      if (++pauses == c.stop_at_pause) running->request_stop();
      co_return;
    };
    auto print = [&printed](std::string_view text) { printed += text; };
    Seeder seeder({"http://127.0.0.1:1", {"a", "b"}, seed, c.style}, {head, print, pause});
    running = &seeder;
    SeedReport report = run_coro(seeder.run());

    // Must be an ASSERT, as the lines below index the first three entries.
    ASSERT_EQ(asked.size(), c.asked);
    EXPECT_EQ(asked[0], "http://127.0.0.1:1/tiles/a/8/137/83.png");
    EXPECT_EQ(asked[1], "http://127.0.0.1:1/tiles/a/8/137/84.png");
    // Zoom 8 has two tiles per layer, so the third request moves to the next layer and not to the
    // next zoom.
    EXPECT_EQ(asked[2], "http://127.0.0.1:1/tiles/b/8/137/83.png");
    // A full run of 36 requests has 35 pauses between them. The stopped run has one more than that
    // rule gives: 3 requests and 3 pauses, since the stop came in the pause before a fourth
    // request.
    EXPECT_EQ(pauses, static_cast<int>(c.asked) - 1 + (c.stop_at_pause > 0 ? 1 : 0));
    EXPECT_EQ(report.counts.ok, c.asked);
    EXPECT_EQ(report.interrupted, c.stop_at_pause > 0);
    std::string counts =
        fmt::format("  200: {}  404: 0  503: 0  other status: 0  no answer: 0\n", c.asked);
    std::size_t summary = printed.rfind(c.summary);
    ASSERT_NE(summary, std::string::npos) << printed;
    EXPECT_TRUE(printed.ends_with(counts)) << printed;
    if (c.last_line.empty()) continue;
    // The live line is redrawn after a carriage return, so the last one in the output starts the
    // final state of the progress line.
    std::size_t last = printed.rfind('\r');
    ASSERT_NE(last, std::string::npos) << printed;
    EXPECT_EQ(printed.substr(last, c.last_line.size()), c.last_line);
    // The rate differs from run to run, so the line is compared in two parts, up to the rate above
    // and from its unit on here. The escape sequence erases what a longer earlier line left
    // behind, and the newline keeps the summary from overwriting this line.
    std::string end =
        fmt::format(" tiles/s ETA 0.0 s | 200 {}  404 0  503 0  other 0\x1b[K\n", c.asked);
    // Both sizes are unsigned, so the subtraction below would wrap round if the summary came too
    // early in the text.
    ASSERT_GE(summary, end.size()) << printed;
    EXPECT_EQ(printed.substr(summary - end.size(), end.size()), end) << printed;
  }
}

// The directory holds no config.toml, so both options must be handled before the configuration is
// read.
TEST(SeedCommand, VersionAndHelpExitZeroWithoutAConfiguration) {
  TempDir dir;
  ProcessResult version = run_seed({"--version"}, dir.path());
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "quillmap-seed " QUILLMAP_VERSION "\n");
  EXPECT_EQ(version.err, "");
  ProcessResult help = run_seed({"--help"}, dir.path());
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option : {"--config", "--dry-run", "--expire", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help.err, "");
}

TEST(SeedCommand, DryRunCountsUsageAndConfigurationErrors) {
  TempDir dir;
  // The layers are listed as b, a on purpose for the table below, whose columns come out sorted by
  // name.
  std::string config = make_config("127.0.0.1:1", dir.path() / "cache",
                                   {{"b", "http://127.0.0.1:1/{z}/{x}/{y}", std::nullopt},
                                    {"a", "http://127.0.0.1:1/{z}/{x}/{y}", std::nullopt}});
  write_file(dir.path() / "config.toml", config);

  // Zooms 0 to 4 need one tile each. At zoom 5 the box spans columns 16 to 17 and rows 10 to 11,
  // which makes 4, so a layer has 9 and both have 18.
  ProcessResult all = run_seed({"--dry-run"}, dir.path());
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out,
            "zoom      a      b\n"
            "   0      1      1\n"
            "   1      1      1\n"
            "   2      1      1\n"
            "   3      1      1\n"
            "   4      1      1\n"
            "   5      4      4\n"
            "all       9      9\n"
            "Total: 18 tiles\n");
  // A layer named twice counts once: the total is 9, not 18.
  ProcessResult one = run_seed({"--dry-run", "--layer", "b", "--layer", "b"}, dir.path());
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_TRUE(one.out.starts_with("zoom      b\n")) << one.out;
  EXPECT_TRUE(one.out.ends_with("\nTotal: 9 tiles\n")) << one.out;

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // the whole of it, or empty to check only that there is some
  };
  // Changes config in place, but config.toml was written before and stays valid for the rows that
  // don't name a file. The 15 is the length of "parallelism = 4".
  write_file(dir.path() / "zero.toml",
             config.replace(config.find("parallelism = 4"), 15, "parallelism = 0"));
  // Mistakes on the command line, including an unknown layer, exit with 2. A configuration that is
  // missing or has bad values exits with 1.
  for (const Case& c : {
           Case{{"--layer", "c"}, 2, "Error: no layer 'c' in the configuration\n"},
           Case{{"--url", "127.0.0.1:8080"},
                2,
                "Error: --url must start with http:// or https://, not 127.0.0.1:8080\n"},
           Case{{"--bogus"}, 2, ""},
           Case{{"--layer"}, 2, ""},
           Case{{"-c", "zero.toml"}, 1, "Error: seed.parallelism must be from 1 to 1024, not 0\n"},
           Case{{"-c", "missing.toml"},
                1,
                "Error: Failed to read config \"missing.toml\": No such file or directory (os "
                "error 2)\n"},
       }) {
    ProcessResult r = run_seed(c.args, dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    if (c.err.empty()) {
      EXPECT_NE(r.err, "") << c.args[0];
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(SeedCommand, InterruptLetsTheRequestsInFlightFinishAndPrintsTheSummary) {
  TempDir dir;
  LogCapture logs;
  FakeUpstream upstream;
  Answer slow = Answer::ok("png");
  // Slow enough that both requests are still open when the signal arrives, so the test covers
  // waiting for them.
  slow.delay = std::chrono::milliseconds(200);
  upstream.set_default(slow);
  InProcessService service(
      test_config(dir.path() / "cache", {{"a", upstream.url("/{z}/{x}/{y}"), std::nullopt}}));
  // The listen address and the upstream in this file play no part, because --url points the seeder
  // at the in-process service. The layer name and the [seed] table are what it takes from here.
  std::string config =
      make_config("127.0.0.1:1", dir.path() / "cache", {{"a", "unused", std::nullopt}});
  // Far longer than the test waits: the interrupt must cut the pauses short.
  config.replace(config.find("delay_ms = 100"), 14, "delay_ms = 600000");
  config.replace(config.find("parallelism = 4"), 15, "parallelism = 2");
  write_file(dir.path() / "config.toml", config);

  ServiceProcess seeder({"--url", "http://127.0.0.1:" + std::to_string(service.port())}, dir.path(),
                        {}, quillmap_seed_binary());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The signal must not be sent before both slots have a request at the upstream. The deadline
  // turns a seeder that fails to start into a failed check instead of a hang.
  while (upstream.requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(upstream.requests().size(), 2u);
  seeder.send_signal(SIGINT);
  ProcessResult r = seeder.wait();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // Both open requests were answered and counted before the exit, and neither slot took a third
  // tile.
  EXPECT_NE(r.out.find("Interrupted after 2 of 9 tiles in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  200: 2  404: 0  503: 0"), std::string::npos) << r.out;
  EXPECT_EQ(upstream.requests().size(), 2u);
}

}  // namespace
}  // namespace quillmap::test

namespace quillmap::test {
namespace {

// Two nodes, each caching its own tiles, as in the multi-node set-up.
class InvalidationCommandTest : public TwoNodeTest {
 protected:
  InvalidationCommandTest() { upstream_.set_default(Answer::ok("0123456789")); }

  // Fills the cache of one node by an ordinary request. The other node keeps no copy, which the
  // per-node counts below rely on.
  void cache(int node, const std::string& zxy) {
    ASSERT_EQ(nodes_[node]->get("/tiles/a/" + zxy).status, 200u);
  }

  // Reads the tile's row straight from the node's database, so checking it doesn't fetch or
  // refresh the tile. The outer * unwraps the result of the scan; the optional inside is empty
  // when there is no row.
  std::optional<TileMeta> row(int node, std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    return *nodes_[node]->layer("a").db->scan(
        [&](sqlite::Connection& c) { return get_tile_meta(c, z, x, y); });
  }
};

TEST_F(InvalidationCommandTest, ExpiresAListAndPurgesABoxOnEveryNode) {
  cache(0, "5/16/10");
  cache(1, "5/17/10");
  cache(1, "3/4/2");
  // Entries may end in .png or not, and blank lines are skipped.
  write_file(dir_.path() / "expired.txt", "5/16/10\n5/17/10.png\n\n");
  ProcessResult expired = run({"--expire", "--tiles", "expired.txt", "--admin", admin(0), "--admin",
                               "http://" + admin(1) + "/"});
  EXPECT_EQ(expired.exit_code, 0) << expired.err;
  // Both nodes get the whole list of two tiles and each holds one of them. The second address was
  // given with a scheme and a trailing slash but is printed bare.
  EXPECT_EQ(expired.out, admin(0) + " a: expired 1 of 2 selected tiles\n" + admin(1) +
                             " a: expired 1 of 2 selected tiles\n");
  // Expiring keeps the row and sets its fetch time to 0, while the purge below removes the row
  // itself.
  EXPECT_EQ(row(0, 5, 16, 10)->fetched_at, 0);
  EXPECT_EQ(row(1, 5, 17, 10)->fetched_at, 0);
  EXPECT_NE(row(1, 3, 4, 2)->fetched_at, 0);

  // Zoom 3 of a box around tile 3/4/2 only.
  ProcessResult purged = run({"--purge", "--bbox", "1,50,40,60", "--zooms", "3", "--admin",
                              admin(0), "--admin", admin(1)});
  EXPECT_EQ(purged.exit_code, 0) << purged.err;
  // --bbox takes longitude first, so this is 1 to 40 east and 50 to 60 north. At zoom 3 that is
  // columns 4.02 to 4.89 and rows 2.32 to 2.71, the single tile 3/4/2, which node 0 doesn't hold.
  EXPECT_EQ(purged.out, admin(0) + " a: purged 0 of 1 selected tiles, 0.0 MB freed\n" + admin(1) +
                            " a: purged 1 of 1 selected tiles, 0.0 MB freed\n");
  EXPECT_FALSE(row(1, 3, 4, 2));
  EXPECT_TRUE(row(1, 5, 17, 10));
}

TEST_F(InvalidationCommandTest, SendsTheConfiguredAdminToken) {
  Config config = node_config("cache-token");
  config.admin_token = "tok-3n";
  InProcessService node(std::move(config));
  // Puts one tile in the cache, so that the command with the right token has something to expire.
  ASSERT_EQ(node.get("/tiles/a/0/0/0").status, 200u);
  std::string address = "127.0.0.1:" + std::to_string(node.admin_port());

  ProcessResult refused = run({"--expire", "--all", "--admin", address});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("401"), std::string::npos) << refused.err;

  // The token goes in front of the generated text because a TOML key that follows a table header
  // belongs to that table.
  write_file(dir_.path() / "token.toml",
             "admin_token = \"tok-3n\"\n" + make_config("127.0.0.1:1", dir_.path() / "unused",
                                                        {{"a", "unused", std::nullopt}}));
  ProcessResult expired = run({"-c", "token.toml", "--expire", "--all", "--admin", address});
  EXPECT_EQ(expired.exit_code, 0) << expired.err;
  EXPECT_EQ(expired.out, address + " a: expired 1 of 1 selected tiles\n");
}

TEST_F(InvalidationCommandTest, ReportsEveryNodeAndFailsForBadSelectionsAndSilentNodes) {
  cache(0, "0/0/0");
  // The [seed] box and zooms by default; the second node is down.
  ProcessResult partly = run({"--expire", "--admin", admin(0), "--admin", "127.0.0.1:1"});
  // One silent node makes the command fail, but the other is still handled: its result goes to
  // standard output and the error to standard error.
  EXPECT_EQ(partly.exit_code, 1);
  // The default selection is the 9 tiles of the [seed] box at zooms 0 to 5, of which this node has
  // just 0/0/0.
  EXPECT_EQ(partly.out, admin(0) + " a: expired 1 of 9 selected tiles\n");
  EXPECT_TRUE(partly.err.starts_with("127.0.0.1:1 a: no answer: error sending request"))
      << partly.err;

  write_file(dir_.path() / "bad.txt", "1/0/0\n1/2/0\n");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  for (const Case& c : {
           Case{{"--purge", "--tiles", "bad.txt", "--admin", admin(0)},
                1,
                "Error: --tiles: line 2: column 2 is out of range for zoom 1 (0-1)\n"},
           Case{{"--expire", "--zooms", "9-3", "--admin", admin(0)},
                2,
                "Error: min_zoom (9) is above max_zoom (3)\n"},
           Case{{"--expire", "--bbox", "0,0,1", "--admin", admin(0)},
                2,
                "Error: bbox must be min_lon,min_lat,max_lon,max_lat in degrees, not "
                "\"0,0,1\"\n"},
           Case{{"--expire", "--all", "--tiles", "bad.txt", "--admin", admin(0)},
                2,
                "Error: give one of --bbox/--zooms, --tiles and --all\n"},
           Case{{"--expire", "--all"},
                2,
                "Error: no admin listener: set admin_bind_addr in the configuration or give "
                "--admin\n"},
           Case{{"--all"}, 2, "--all goes with --expire, --purge or --export\n"},
           Case{{"--expire", "--purge", "--all"}, 2, ""},
       }) {
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.args[1];
    }
  }
  // The row is still there, so none of the refused commands purged it. The single upstream request
  // is the one made by cache(), as expiring a tile doesn't fetch it again.
  EXPECT_EQ(row(0, 0, 0, 0)->fetched_at, 0);
  EXPECT_EQ(upstream_.requests().size(), 1u);

  // A [seed] box may reach the poles; the tiles it names end at Web Mercator's edge.
  std::string config =
      make_config("127.0.0.1:1", dir_.path() / "unused", {{"a", "unused", std::nullopt}});
  config.replace(config.find("min_lat = 47.0"), 14, "min_lat = -90.0");
  config.replace(config.find("max_lat = 55.0"), 14, "max_lat = 90.0");
  write_file(dir_.path() / "poles.toml", config);
  // --zooms without --bbox replaces the zooms and keeps the box of the [seed] table. Its
  // longitudes, 5.5 to 15.5, lie in column 1 at zoom 1, and the latitudes now reach both rows.
  ProcessResult poles =
      run({"-c", "poles.toml", "--expire", "--zooms", "0-1", "--admin", admin(0)});
  EXPECT_EQ(poles.exit_code, 0) << poles.err;
  EXPECT_EQ(poles.out, admin(0) + " a: expired 1 of 3 selected tiles\n");  // 0/0/0, 1/1/0, 1/1/1
}

}  // namespace
}  // namespace quillmap::test
