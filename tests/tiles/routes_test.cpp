// The tile handler end to end: the real server in-process, a temporary cache
// directory and a scripted fake upstream.
#include "tiles/routes.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "storage/tile_rows.hpp"
#include "support/fake_upstream.hpp"
#include "support/in_process_service.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "support/run_coro.hpp"
#include "support/service_process.hpp"
#include "support/temp_files.hpp"
#include "tiles/answer_validators.hpp"

namespace quillmap::test {
namespace {

// Runs the real service over real loopback HTTP with two fake upstreams. Nothing is served until a
// test calls start(), so a test can choose its TTL, script answers before or after, and reach into
// the layer's database to move time. GoogleTest builds a new fixture for each test, so request
// counts, logs and the cache directory start empty.
class TileRouteTest : public ::testing::Test {
 protected:
  // Both layers ask the same primary server but under different prefixes, /p for "base" and /s for
  // "solo", so the recorded paths tell them apart. "solo" never has a fallback, which makes it the
  // layer for testing a failure with nowhere else to go.
  void start(std::uint32_t ttl_days = 7, bool with_fallback = true) {
    std::vector<TestLayer> layers = {
        {"base", primary_.url("/p/{z}/{x}/{y}.png"),
         with_fallback ? std::optional(fallback_.url("/f/{z}/{x}/{y}.png")) : std::nullopt},
        {"solo", primary_.url("/s/{z}/{x}/{y}.png"), std::nullopt}};
    service_.emplace(test_config(dir_.path() / "cache", layers, ttl_days));
  }

  std::optional<TileMeta> row(const std::string& layer, std::uint8_t z, std::uint32_t x,
                              std::uint32_t y) {
    return committed_row(service_->layer(layer), z, x, y);
  }

  // Waits for the write of the access times hits recorded so far.
  void flush_access_times(const std::string& layer) {
    // A fatal assertion in a helper returns from the helper only. The calling test goes on, so
    // cleanup that follows this call, such as releasing blocked threads, still runs.
    ASSERT_TRUE(run_coro(service_->layer(layer).db->flush_access_times()));
  }

  // Makes time pass without a clock: both times of every row in the layer move back by the same
  // amount, so their difference stays as it was. With a one-day TTL, age_row("base", 86400) turns
  // a row fetched just now into one that is exactly at its limit.
  void age_row(const std::string& layer, std::int64_t secs) {
    service_->layer(layer).db->locked([&](sqlite::Connection& c) {
      std::string sql = "UPDATE tiles SET fetched_at = fetched_at - " + std::to_string(secs) +
                        ", last_accessed_at = last_accessed_at - " + std::to_string(secs);
      return c.execute_batch(sql.c_str());
    });
  }

  // Takes the tile as "z/x/y": layer "base" with "5/17/11" gives cache/base/5/17/11.png under the
  // temporary directory.
  std::filesystem::path tile_file(const std::string& layer, const std::string& zxy) {
    return dir_.path() / "cache" / layer / (zxy + ".png");
  }

  TempDir dir_;
  FakeUpstream primary_;
  FakeUpstream fallback_;
  LogCapture logs_;
  // Declared last and therefore destroyed first: the service goes away while the upstreams, the
  // log capture and the cache directory it uses still exist.
  std::optional<InProcessService> service_;
};

// The answer looks the same whether the bytes were just fetched, cached or stale, so a test has to
// prove the source by the body or by upstream counts. The max-age of 86400 is fixed: tests with
// TTLs of 0, 1 and 7 days all expect it.
void expect_tile(const HttpResult& r, const std::string& body) {
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.headers.at("content-type"), "image/png");
  EXPECT_EQ(r.headers.at("cache-control"), "public, max-age=86400");
}

// An empty body and no content-type mark a status given by the tile handler's own checks. A z or x
// that does not parse is answered with a plain text message instead.
void expect_bare(const HttpResult& r, unsigned status) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.count("content-type"), 0u);
}

// The index in the message counts path parameters from 0, the layer being 0, z being 1 and x being
// 2. z is parsed as a u8, so 255 would still parse and 256 is the first value that does not.
TEST_F(TileRouteTest, ParameterRejectionsHaveTheirPlainTextBodies) {
  start();
  struct Case {
    const char* target;
    const char* body;
  };
  // The second case has an unknown layer and still gets 400, because parsing comes before the
  // layer lookup. An empty segment is a value that fails to parse, not a missing route. In the
  // last case %22 is decoded to a quote, which the message then shows escaped.
  for (const Case& c : {
           Case{"/tiles/base/256/0/0.png",
                "Invalid URL: Cannot parse value at index 1 with value `\"256\"` to a `u8`"},
           Case{"/tiles/nope/abc/0/0.png",
                "Invalid URL: Cannot parse value at index 1 with value `\"abc\"` to a `u8`"},
           Case{"/tiles/base/1/-1/0.png",
                "Invalid URL: Cannot parse value at index 2 with value `\"-1\"` to a `u32`"},
           Case{"/tiles/base//0/0.png",
                "Invalid URL: Cannot parse value at index 1 with value `\"\"` to a `u8`"},
           Case{"/tiles/base/1//0.png",
                "Invalid URL: Cannot parse value at index 2 with value `\"\"` to a `u32`"},
           Case{"/tiles/base/a%22b/0/0",
                "Invalid URL: Cannot parse value at index 1 with value `\"a\\\"b\"` to a `u8`"},
       }) {
    HttpResult r = service_->get(c.target);
    EXPECT_EQ(r.status, 400u) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  }
  // A rejected address must cost no upstream request.
  EXPECT_TRUE(primary_.requests().empty());
}

// The targets combine an unknown layer with a row that is no number and with a zoom that is out of
// range. Both would be 400 on a known layer, so the 404 shows which check runs first. "Base"
// against the configured "base" shows that names are compared with case.
TEST_F(TileRouteTest, UnknownLayerComesBeforeRowAndRangeChecks) {
  start();
  for (const char* target :
       {"/tiles/Base/1/0/0.png", "/tiles/nope/1/0/bad", "/tiles/nope/30/0/0.png"}) {
    expect_bare(service_->get(target), 404);
  }
  // An empty layer name still reaches the handler and is looked up like any other, which the log
  // line with '' confirms.
  expect_bare(service_->get("/tiles//1/2/3.png"), 404);
  EXPECT_EQ(logs_.matching({" WARN quillmap::routes: Unknown layer 'Base'\n"}).size(), 1u);
  EXPECT_EQ(logs_.matching({"Unknown layer ''\n"}).size(), 1u);
  // %0A decodes to a line feed. The log must write it as the two characters \n, or the rest of the
  // name would start a log line of its own that looks like an ERROR entry.
  expect_bare(service_->get("/tiles/x%0AERROR%20forged/1/0/0.png"), 404);
  EXPECT_EQ(logs_.matching({"Unknown layer 'x\\nERROR forged'\n"}).size(), 1u);
}

// The row segment carries an optional .png, so it is parsed by the handler and its failures are
// bare 400s without a message. One leading plus and leading zeros are accepted, and every accepted
// form here means row 5.
TEST_F(TileRouteTest, RowSegmentForms) {
  start();
  primary_.set_default(Answer::ok("tile"));
  for (const char* y : {"5", "5.png", "5.png.png", "+5.png", "05.png"}) {
    HttpResult r = service_->get(std::string("/tiles/base/3/1/") + y);
    EXPECT_EQ(r.status, 200u) << y;
  }
  // What remains after the suffix must be a plain number: ".png" leaves nothing, "5%20.png"
  // decodes to a 5 followed by a space, and "%2B%2B5" decodes to two plus signs. The suffix is
  // matched with case, so ".PNG" stays part of the number and fails.
  for (const char* y : {".png", "5.PNG", "5.jpg", "-5", "5%20.png", "%2B%2B5"}) {
    expect_bare(service_->get(std::string("/tiles/base/3/1/") + y), 400);
  }
  EXPECT_EQ(primary_.count("/p/3/1/5.png"), 1u);  // the first fetch is cached for the rest
}

// Zoom ends at 19, and x and y must be below 2 to the power of z. At zoom 19 that is 524288, so
// 524287 is the last valid index and 524288 the first bad one. At zoom 0 the one valid tile is
// 0/0.
TEST_F(TileRouteTest, AddressRange) {
  start();
  primary_.set_default(Answer::ok("tile"));
  expect_bare(service_->get("/tiles/base/20/0/0.png"), 400);
  EXPECT_EQ(service_->get("/tiles/base/19/524287/524287.png").status, 200u);
  expect_bare(service_->get("/tiles/base/19/524288/0.png"), 400);
  expect_bare(service_->get("/tiles/base/19/0/524288.png"), 400);
  EXPECT_EQ(service_->get("/tiles/base/0/0/0").status, 200u);
  expect_bare(service_->get("/tiles/base/0/1/0.png"), 400);
  expect_bare(service_->get("/tiles/base/0/0/1.png"), 400);
}

TEST_F(TileRouteTest, MissIsFetchedStoredAndThenServedFromCache) {
  start();
  primary_.script("/p/5/17/11.png", {Answer::ok("fresh-png")});
  expect_tile(service_->get("/tiles/base/5/17/11.png"), "fresh-png");
  EXPECT_EQ(read_file(tile_file("base", "5/17/11")), "fresh-png");
  auto stored = row("base", 5, 17, 11);
  ASSERT_TRUE(stored);
  // "fresh-png" is 9 bytes. The size in the row matters beyond bookkeeping: a later hit is refused
  // when the file's length differs from it.
  EXPECT_EQ(stored->file_size, 9);
  // A store counts as the first access, so both times are the same second until a hit moves the
  // second one.
  EXPECT_EQ(stored->fetched_at, stored->last_accessed_at);

  age_row("base", 10);  // still fresh, but lets the access time visibly advance
  expect_tile(service_->get("/tiles/base/5/17/11.png"), "fresh-png");
  // One upstream request after two answers proves that the second answer came from the cache,
  // since the bytes alone could not tell.
  EXPECT_EQ(primary_.count("/p/5/17/11.png"), 1u);
  // A hit is answered before its access time is in the database, so the row is read only after the
  // pending times are flushed.
  flush_access_times("base");
  auto touched = row("base", 5, 17, 11);
  // age_row moved both times back by 10 and the hit then wrote the current second, so the gap is
  // at least 10. It can be larger when the clock ticks during the test, hence no equality.
  EXPECT_GE(touched->last_accessed_at, touched->fetched_at + 10);
  EXPECT_EQ(logs_.matching({"DEBUG quillmap::routes: cache hit layer=base z=5 x=17 y=11\n"}).size(),
            1u);
}

// With a TTL of 0 even a row fetched within the same second is already stale. The second request
// must go upstream again and overwrite the stored file.
TEST_F(TileRouteTest, ZeroTtlRefetchesEveryTime) {
  start(0);
  primary_.script("/p/1/0/0.png", {Answer::ok("one"), Answer::ok("two")});
  expect_tile(service_->get("/tiles/base/1/0/0.png"), "one");
  expect_tile(service_->get("/tiles/base/1/0/0.png"), "two");
  EXPECT_EQ(read_file(tile_file("base", "1/0/0")), "two");
}

TEST_F(TileRouteTest, FreshRowWithoutFileIsFetchedAgain) {
  start();
  primary_.script("/p/2/1/1.png", {Answer::ok("v1"), Answer::ok("v2")});
  expect_tile(service_->get("/tiles/base/2/1/1.png"), "v1");
  // The file goes away after the store and before any hit has read it, so the next request must
  // notice at once. After a hit the descriptor is kept, and then noticing may take up to a second,
  // as OutsideChangesOfRowsAndFilesAreSeenWithinASecond allows.
  std::filesystem::remove(tile_file("base", "2/1/1"));
  expect_tile(service_->get("/tiles/base/2/1/1.png"), "v2");
  EXPECT_EQ(read_file(tile_file("base", "2/1/1")), "v2");
}

// After a power cut a file can be empty or short under its durable row: such a
// copy is no copy, neither as a hit nor as the stale answer.
TEST_F(TileRouteTest, FileOfAnotherSizeThanItsRowIsNoCopy) {
  start(1);
  // Three refetches follow the first fetch but only one further answer is scripted: the last
  // answer of a script repeats.
  primary_.script("/p/2/1/0.png", {Answer::ok("whole tile"), Answer::ok("fetched again")});
  expect_tile(service_->get("/tiles/base/2/1/0.png"), "whole tile");
  // The damaged lengths are 0, 5 and 19 bytes. The row says 10 for "whole tile" in the first round
  // and 13 for "fetched again" afterwards, so no round matches by chance. The row itself stays
  // fresh, which leaves the length as the sole reason to fetch again.
  for (const char* damaged : {"", "whole", "whole tile and more"}) {
    write_file(tile_file("base", "2/1/0"), damaged);
    expect_tile(service_->get("/tiles/base/2/1/0.png"), "fetched again");
    EXPECT_EQ(read_file(tile_file("base", "2/1/0")), "fetched again");
  }
  write_file(tile_file("base", "2/1/0"), "short");
  // Now the row is stale as well and both upstreams fail, which is the case where a good copy
  // would be served as the stale answer. The 5 bytes of "short" do not match the row's 13, so
  // there is no copy to fall back on.
  age_row("base", 86400);
  primary_.script("/p/2/1/0.png", {Answer::status_only(503)});
  fallback_.set_default(Answer::status_only(503));
  expect_bare(service_->get("/tiles/base/2/1/0.png"), 503);  // not the damaged bytes
}

// Commits have threads of their own: with every file-pool thread stuck (a hung
// network mount), a hit whose file the page cache holds still gets its answer,
// and its access time is still written.
// A tile read once keeps its descriptor: its next hits need no file pool thread.
TEST_F(TileRouteTest, KeptTileHitAnswersWhileEveryFilePoolThreadIsStuck) {
  start();
  primary_.script("/p/3/3/3.png", {Answer::ok("hot tile")});
  expect_tile(service_->get("/tiles/base/3/3/3.png"), "hot tile");
  age_row("base", 5);  // the hit then has an access time to commit
  service_->layer("base").db->upkeep();
  // This is the hit that reads the file and leaves its descriptor open, so the request made later,
  // with the pool blocked, can do without a pool thread.
  expect_tile(service_->get("/tiles/base/3/3/3.png"), "hot tile");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // One blocking task per file pool thread. The count has to match the size of the pool: with a
  // thread left free, the hit could use it and the test would pass without showing anything. The
  // shared future lets one set_value wake both tasks.
  for (int i = 0; i < 2; ++i)
    boost::asio::post(service_->file_pool(), [released] { released.wait(); });
  // The three-second limit turns a hit that waits for the pool into a failed expectation on the
  // reply instead of a test that hangs.
  std::string reply = raw_exchange(
      service_->port(), "GET /tiles/base/3/3/3.png HTTP/1.1\r\nconnection: close\r\n\r\n",
      std::chrono::seconds(3));
  // Flushed while the pool is still blocked, which is the point: the commit must not need one of
  // its threads. Moving this below the release would lose that check.
  flush_access_times("base");
  // Released before the expectations, so the pool threads are free again whatever the results are.
  release.set_value();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("hot tile")) << reply;
  EXPECT_GE(row("base", 3, 3, 3)->last_accessed_at, row("base", 3, 3, 3)->fetched_at + 5);
}

TEST_F(TileRouteTest, StaleTileIsReplacedBeforeTheAnswer) {
  start(1);
  primary_.script("/p/2/0/0.png", {Answer::ok("old"), Answer::ok("new")});
  expect_tile(service_->get("/tiles/base/2/0/0.png"), "old");
  // The age equals the one-day TTL, so a tile is stale as soon as it reaches the limit, not one
  // second after it.
  age_row("base", 86400);
  expect_tile(service_->get("/tiles/base/2/0/0.png"), "new");
  EXPECT_EQ(read_file(tile_file("base", "2/0/0")), "new");
  EXPECT_EQ(row("base", 2, 0, 0)->file_size, 3);
}

// A 404 from the primary is an answer and not a failure: the fallback is not asked and no warning
// is logged. What the client gets depends on the cache, the old copy if there is one and 404
// otherwise.
TEST_F(TileRouteTest, PrimaryNotFound) {
  start(1);
  primary_.script("/p/3/0/0.png", {Answer::ok("cached"), Answer::status_only(404)});
  expect_tile(service_->get("/tiles/base/3/0/0.png"), "cached");
  age_row("base", 2 * 86400);
  // Read after the ageing, because age_row shifts the access time too. The stale answer must then
  // leave it unchanged: it does not count as a hit.
  auto before = row("base", 3, 0, 0);
  expect_tile(service_->get("/tiles/base/3/0/0.png"), "cached");
  EXPECT_EQ(row("base", 3, 0, 0)->last_accessed_at, before->last_accessed_at);

  // The same 404 for a tile that was never cached, so there is no copy to serve.
  primary_.script("/p/3/1/1.png", {Answer::status_only(404)});
  expect_bare(service_->get("/tiles/base/3/1/1.png"), 404);
  EXPECT_TRUE(fallback_.requests().empty());
  EXPECT_TRUE(logs_.matching({"WARN"}).empty());
}

// The fallback's bytes are stored in the same place as the primary's would be, so later requests
// hit them without knowing where they came from. The failure of the primary is logged once, with
// its status and full URL.
TEST_F(TileRouteTest, FallbackDeliversWhenPrimaryFails) {
  start();
  primary_.set_default(Answer::status_only(500));
  fallback_.script("/f/4/2/2.png", {Answer::ok("from-fallback")});
  expect_tile(service_->get("/tiles/base/4/2/2.png"), "from-fallback");
  EXPECT_EQ(read_file(tile_file("base", "4/2/2")), "from-fallback");
  auto warnings = logs_.matching(
      {" WARN quillmap::routes: Primary upstream failed layer=base z=4 x=2 y=2 err="});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("err=\"Upstream 500 Internal Server Error for " +
                             primary_.url("/p/4/2/2.png") + "\""),
            std::string::npos);
}

TEST_F(TileRouteTest, EverythingFailingServesStaleCopyOr503) {
  start(1);
  primary_.script("/p/5/0/0.png", {Answer::ok("stale-bytes"), Answer::status_only(503)});
  // The fallback drops the connection instead of answering, so this covers a transport failure
  // after the primary's error status.
  fallback_.set_default(Answer::of(Answer::Kind::Drop));
  expect_tile(service_->get("/tiles/base/5/0/0.png"), "stale-bytes");
  age_row("base", 86400);
  auto before = row("base", 5, 0, 0);
  expect_tile(service_->get("/tiles/base/5/0/0.png"), "stale-bytes");
  // As with a 404 from the primary, serving a stale copy records no access.
  EXPECT_EQ(row("base", 5, 0, 0)->last_accessed_at, before->last_accessed_at);
  EXPECT_EQ(
      logs_
          .matching(
              {"DEBUG quillmap::routes: serving stale tile (offline) layer=base z=5 x=0 y=0\n"})
          .size(),
      1u);

  // Neither of these tiles was cached before, so there is no stale copy and the failure reaches
  // the client as 503, on "base" after its fallback and on "solo" without one.
  primary_.set_default(Answer::status_only(503));
  expect_bare(service_->get("/tiles/base/5/1/1.png"), 503);
  expect_bare(service_->get("/tiles/solo/5/1/1.png"), 503);
  // Three primary failures have happened by now: the refresh of 5/0/0, then 5/1/1 on "base" and
  // 5/1/1 on "solo". The first fetch of 5/0/0 succeeded and logged none.
  EXPECT_EQ(logs_.matching({"Primary upstream failed"}).size(), 3u);
}

TEST_F(TileRouteTest, UnreachableUpstreamWithoutFallbackAnswers503) {
  // start() builds only layers that point at the fake upstreams, so this service is set up
  // directly. Its URL names a local port where no server is expected, and the empty braces mean no
  // fallback.
  service_.emplace(
      test_config(dir_.path() / "cache", {{"down", "http://127.0.0.1:1/{z}/{x}/{y}.png", {}}}));
  expect_bare(service_->get("/tiles/down/1/0/0.png"), 503);
  // A request that cannot connect is tried again before the client gets its 503, which the log
  // line for the second attempt shows.
  EXPECT_EQ(logs_.matching({"Request error (attempt 2)"}).size(), 1u);
}

// A database error is not a cache miss. If it were treated as one, a broken database would send
// every request on to the upstream, so the handler must stop with 500 before any fetch.
TEST_F(TileRouteTest, DatabaseFailureAnswers500WithoutUpstreamTraffic) {
  start();
  service_->layer("base").db->locked(
      [](sqlite::Connection& c) { return c.execute_batch("DROP TABLE tiles"); });
  expect_bare(service_->get("/tiles/base/1/0/0.png"), 500);
  EXPECT_EQ(logs_.matching({"ERROR quillmap::routes: DB error: no such table: tiles\n"}).size(),
            1u);
  EXPECT_TRUE(primary_.requests().empty());
}

// HEAD runs the whole miss path: the tile is fetched and stored as for GET, and content-length
// gives the 9 bytes of "head-tile" although no body is sent.
TEST_F(TileRouteTest, HeadFetchesAndStoresWithoutBody) {
  start();
  primary_.script("/p/6/1/1.png", {Answer::ok("head-tile")});
  HttpResult r = http_request(service_->port(), "HEAD", "/tiles/base/6/1/1.png");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers["content-length"], "9");
  EXPECT_EQ(read_file(tile_file("base", "6/1/1")), "head-tile");
}

// An empty tile is valid when its row says 0 bytes, and the second request is a hit. An empty file
// under a row with another size is the damaged case, so emptiness alone must not decide.
TEST_F(TileRouteTest, ZeroByteTileIsStoredAndServed) {
  start();
  primary_.script("/p/7/0/0.png", {Answer::status_only(200)});
  expect_tile(service_->get("/tiles/base/7/0/0.png"), "");
  EXPECT_EQ(row("base", 7, 0, 0)->file_size, 0);
  expect_tile(service_->get("/tiles/base/7/0/0.png"), "");
  EXPECT_EQ(primary_.count("/p/7/0/0.png"), 1u);
}

// Concurrent hits go through the group commit: each answer leaves only once
// another connection sees the hit's access time.
// Hits answer without waiting for their access times; the periodic write puts
// each one's exact second into meta.db within two seconds of the answer.
TEST_F(TileRouteTest, ConcurrentHitsAccessTimesReachTheDatabaseWithinTwoSeconds) {
  start();
  primary_.set_default(Answer::ok("tile"));
  // The layer's clock is replaced by this value, so the expected access time is an exact second
  // and not a range.
  std::atomic<std::int64_t> now = 1'000'000;
  service_->layer("base").clock = [&now] { return now.load(); };
  constexpr int kTiles = 64;
  for (int x = 0; x < kTiles; ++x) {
    expect_tile(service_->get("/tiles/base/8/" + std::to_string(x) + "/0.png"), "tile");
  }
  // 100 seconds on, well within the TTL of seven days: the next requests are hits, and the time
  // they record differs from the one written by the fetch.
  now = 1'000'100;
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&, t] {
      // Each of the 16 threads takes every sixteenth tile. Thread 3 asks for 3, 19, 35 and 51, so
      // the 64 tiles are hit once each with no overlap.
      for (int x = t; x < kTiles; x += 16) {
        expect_tile(service_->get("/tiles/base/8/" + std::to_string(x) + "/0.png"), "tile");
      }
    });
  }
  for (auto& c : clients) c.join();
  const auto answered = std::chrono::steady_clock::now();
  // A connection of its own sees only what has been committed, so times still waiting in the
  // service's memory cannot satisfy the check.
  auto observer = *open_db((dir_.path() / "cache/base/meta.db").string());
  auto written = [&] {
    for (int x = 0; x < kTiles; ++x) {
      auto seen = *get_tile_meta(observer, 8, static_cast<std::uint32_t>(x), 0);
      if (!seen || seen->last_accessed_at != 1'000'100) return false;
    }
    return true;
  };
  while (!written() && std::chrono::steady_clock::now() - answered < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Checked once more after the loop, so a write that landed during the last sleep still counts.
  EXPECT_TRUE(written());
  // One request per tile from the first loop. A higher count would mean that some of the
  // concurrent hits went upstream.
  EXPECT_EQ(primary_.requests().size(), static_cast<std::size_t>(kTiles));
}

// Rows and open files are kept in memory between hits; what another process
// does to them is seen within a second: no request that starts later gets the
// old bytes or the old row.
TEST_F(TileRouteTest, OutsideChangesOfRowsAndFilesAreSeenWithinASecond) {
  namespace fs = std::filesystem;
  start();
  struct Case {
    const char* tile;  // z/x/y
    std::function<void(const char* tile)> change;
    const char* then;  // what the answer becomes
  };
  // Deletes the row through a separate connection, as another process would, so the service's
  // in-memory copy of the row is not told.
  auto delete_row = [this](const char* tile) {
    auto outside = *open_db((dir_.path() / "cache/base/meta.db").string());
    unsigned z = 0, x = 0, y = 0;
    std::sscanf(tile, "%u/%u/%u", &z, &x, &y);
    ASSERT_TRUE(outside.execute_batch(
        fmt::format("DELETE FROM tiles WHERE z = {} AND x = {} AND y = {}", z, x, y).c_str()));
  };
  const Case cases[] = {
      {"6/0/1",
       [this](const char* tile) {
         // Writing beside the tile and renaming over it leaves the kept descriptor on the old
         // file. "tile-v2" has the same 7 bytes as "tile-v1", so the row still fits and the new
         // file is served as it is, without a fetch.
         fs::path temp = tile_file("base", tile).parent_path() / "new";
         write_file(temp, "tile-v2");
         fs::rename(temp, tile_file("base", tile));
       },
       "tile-v2"},
      {"6/0/2", [this](const char* tile) { fs::remove(tile_file("base", tile)); }, "fetched"},
      {"6/0/3", [this](const char* tile) { fs::resize_file(tile_file("base", tile), 3); },
       "fetched"},
      {"6/0/4", delete_row, "fetched"},
  };
  for (const Case& c : cases) {
    // The first answer fills the cache. The second is used only if the change makes the service
    // fetch again, so the body "fetched" tells a refetch from a new file read off the disk.
    primary_.script(fmt::format("/p/{}.png", c.tile),
                    {Answer::ok("tile-v1"), Answer::ok("fetched")});
    std::string target = fmt::format("/tiles/base/{}.png", c.tile);
    expect_tile(service_->get(target), "tile-v1");
    expect_tile(service_->get(target), "tile-v1");  // a hit: row and descriptor kept
  }
  // Taken before the first change, so the measured spans are slightly too long rather than too
  // short.
  const auto changed = std::chrono::steady_clock::now();
  for (const Case& c : cases) c.change(c.tile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tile);
    std::string target = fmt::format("/tiles/base/{}.png", c.tile);
    // How long after the changes the latest request that still got old bytes was started. It stays
    // zero if the first request already sees the change.
    std::chrono::steady_clock::duration last_old_start{};
    for (;;) {
      // The start is noted before sending because the rule is about requests that start later. One
      // that began inside the second may still finish with old bytes after it.
      auto started = std::chrono::steady_clock::now();
      HttpResult r = service_->get(target);
      ASSERT_EQ(r.status, 200u);
      if (r.body == c.then) break;
      // Until the change is seen, the answer must be the complete old tile. A mixture, such as the
      // 3 bytes left after the truncation, fails here.
      EXPECT_EQ(r.body, "tile-v1");
      last_old_start = started - changed;
      // Ends the loop if the change is never noticed. The actual limit of one second is checked
      // after the loop.
      ASSERT_LT(last_old_start, std::chrono::seconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(last_old_start, std::chrono::seconds(1));
  }
}

TEST_F(TileRouteTest, FailingAccessUpdatesStillAnswerHitsAndLaterWritesWork) {
  start();
  primary_.set_default(Answer::ok("tile"));
  std::atomic<std::int64_t> now = 2'000'000;
  service_->layer("base").clock = [&now] { return now.load(); };
  for (int x = 0; x < 8; ++x) {
    expect_tile(service_->get("/tiles/base/8/" + std::to_string(x) + "/0.png"), "tile");
  }
  service_->layer("base").db->locked([](sqlite::Connection& c) {
    // The trigger makes SQLite abort each UPDATE on the table and leaves reads and plain inserts
    // alone, so lookups work while writing the access times of the hits fails.
    return c.execute_batch(
        "CREATE TRIGGER refuse BEFORE UPDATE ON tiles BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  now = 2'000'010;
  std::vector<std::thread> clients;
  for (int x = 0; x < 8; ++x) {
    clients.emplace_back([&, x] {
      expect_tile(service_->get("/tiles/base/8/" + std::to_string(x) + "/0.png"), "tile");
    });
  }
  for (auto& c : clients) c.join();
  flush_access_times("base");
  // The refused write leaves the second of the fetch, 2'000'000, in place of the hit's 2'000'010,
  // and the clients still got their tiles.
  EXPECT_EQ(row("base", 8, 3, 0)->last_accessed_at, 2'000'000);

  service_->layer("base").db->locked(
      [](sqlite::Connection& c) { return c.execute_batch("DROP TRIGGER refuse"); });
  // With the trigger gone, a new hit on the same tile is written again, so the failed batch has
  // not stopped later ones. The new tile at x=100 shows that stores work as well.
  now = 2'000'020;
  expect_tile(service_->get("/tiles/base/8/3/0.png"), "tile");
  flush_access_times("base");
  EXPECT_EQ(row("base", 8, 3, 0)->last_accessed_at, 2'000'020);
  expect_tile(service_->get("/tiles/base/8/100/0.png"), "tile");
  EXPECT_EQ(row("base", 8, 100, 0)->fetched_at, 2'000'020);
  // Eight first fetches and the one for x=100. None of the hits during the failure turned into a
  // fetch.
  EXPECT_EQ(primary_.requests().size(), 9u);
}

TEST_F(TileRouteTest, HealthAnswersWhileUpstreamsHang) {
  start();
  primary_.set_default(Answer::ok("slow"));
  // Held requests reach the upstream but get no reply until release(), so eight tile requests are
  // pending when /health is asked.
  primary_.hold();
  std::vector<std::thread> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back([&, i] {
      (void)http_request(service_->port(), "GET", fmt::format("/tiles/base/3/0/{}.png", i));
    });
  }
  // Kept in a variable instead of being asserted here, because leaving the test at this point
  // would skip the release below.
  const bool all_waiting = primary_.wait_for_requests(8);
  // Asked from another thread, so a /health that is stuck behind the tile requests shows up as a
  // timeout after ten seconds.
  auto health = std::async(std::launch::async, [&] { return service_->get("/health"); });
  const bool answered = health.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  primary_.release();
  EXPECT_TRUE(all_waiting);
  ASSERT_TRUE(answered) << "/health waited for the upstream";
  EXPECT_EQ(health.get().status, 200u);
  for (auto& t : slow) t.join();
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// CORS on the service's routes, with cors_allow_origin set or absent.
class CorsRouteTest : public ::testing::Test {
 protected:
  // Besides the default tile, two paths are scripted to fail, 3/0/0 with 404 and 3/1/1 with 503.
  // The rows of kRouteAnswers rely on them, and since the last scripted answer repeats, the table
  // can be walked several times within a test.
  void start(std::optional<CorsPolicy> cors) {
    Config config =
        test_config(dir_.path() / "cache", {{"base", upstream_.url("/{z}/{x}/{y}.png"), {}}});
    config.cors_allow_origin = std::move(cors);
    upstream_.set_default(Answer::ok("tile"));
    upstream_.script("/3/0/0.png", {Answer::status_only(404)});
    upstream_.script("/3/1/1.png", {Answer::status_only(503)});
    service_.emplace(std::move(config));
  }

  HttpResult send(std::string_view method, std::string_view target, const Headers& headers) {
    return http_request(service_->port(), method, target, headers);
  }

  TempDir dir_;
  FakeUpstream upstream_;
  std::optional<InProcessService> service_;
};

const CorsPolicy kAnyOrigin{true, {}};
// Origins are held as complete strings with scheme and port, which is also how they are compared.
const CorsPolicy kListed{false, {"https://maps.example.org", "http://127.0.0.1:8000"}};

// A browser's preflight for a tile request that carries request headers.
Headers preflight_headers(std::string origin, std::string request_headers) {
  Headers headers = {{"Origin", std::move(origin)}, {"Access-Control-Request-Method", "GET"}};
  // An empty argument leaves the header out altogether, as a browser does for a request without
  // extra headers.
  if (!request_headers.empty()) {
    headers.emplace_back("Access-Control-Request-Headers", std::move(request_headers));
  }
  return headers;
}

// Gives the names as a set, so the tests can compare for equality: an unexpected extra header
// fails just as a missing one does.
std::set<std::string> header_names(const HttpResult& r) {
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) names.insert(name);
  return names;
}

// The answers of every route and status, each with what it carries without CORS.
struct RouteAnswer {
  const char* method;
  const char* target;
  unsigned status;
  std::set<std::string> headers;
};
// The two kinds of 400 differ in their headers: zoom 30 parses but is out of range and is answered
// bare, while "abc" and the byte %FF, which is not valid UTF-8, are rejected with a text body and
// so have a content-type.
const std::vector<RouteAnswer> kRouteAnswers = {
    {"GET", "/health", 200, {"content-length"}},
    {"HEAD", "/health", 200, {"content-length"}},
    {"GET", "/tiles/base/1/0/0.png", 200, {"content-type", "cache-control", "content-length"}},
    {"HEAD", "/tiles/base/1/0/1.png", 200, {"content-type", "cache-control", "content-length"}},
    {"GET", "/tiles/base/3/0/0.png", 404, {"content-length"}},
    {"GET", "/tiles/nope/1/0/0.png", 404, {"content-length"}},
    {"GET", "/tiles/base/3/1/1.png", 503, {"content-length"}},
    {"GET", "/tiles/base/30/0/0.png", 400, {"content-length"}},
    {"GET", "/tiles/base/abc/0/0.png", 400, {"content-type", "content-length"}},
    {"GET", "/tiles/base/1/0/%FF.png", 400, {"content-type", "content-length"}},
    {"POST", "/tiles/base/1/0/0.png", 405, {"allow", "content-length"}},
    {"OPTIONS", "/health", 405, {"allow", "content-length"}},
};

TEST_F(CorsRouteTest, WithoutTheKeyAnswersCarryNoCorsHeaders) {
  start(std::nullopt);
  for (const RouteAnswer& a : kRouteAnswers) {
    HttpResult r = send(a.method, a.target, {{"Origin", "https://maps.example.org"}});
    EXPECT_EQ(r.status, a.status) << a.method << " " << a.target;
    EXPECT_EQ(header_names(r), a.headers) << a.method << " " << a.target;
  }
  // Without a policy a preflight is just an OPTIONS request to a route that knows GET and HEAD,
  // hence 405 with the allow header.
  HttpResult preflight = send("OPTIONS", "/tiles/base/2/0/0.png",
                              preflight_headers("https://maps.example.org", "x-api-key"));
  EXPECT_EQ(preflight.status, 405u);
  EXPECT_EQ(preflight.headers["allow"], "GET,HEAD");
  EXPECT_EQ(header_names(preflight), (std::set<std::string>{"allow", "content-length"}));
}

TEST_F(CorsRouteTest, StarIsOnEveryAnswerOfTheRoutes) {
  start(kAnyOrigin);
  // The star does not depend on the request, so it is sent with and without an Origin. For the
  // same reason no vary header is expected here, unlike with a list of origins.
  for (const Headers& headers : {Headers{{"Origin", "https://any.example"}}, Headers{}}) {
    for (const RouteAnswer& a : kRouteAnswers) {
      HttpResult r = send(a.method, a.target, headers);
      EXPECT_EQ(r.status, a.status) << a.method << " " << a.target;
      auto expected = a.headers;
      expected.insert("access-control-allow-origin");
      EXPECT_EQ(header_names(r), expected) << a.method << " " << a.target;
      EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
    }
  }
  // This path lacks its last segment and matches no route. The policy belongs to the routes, so
  // the 404 for an unknown path carries no CORS header.
  HttpResult elsewhere = send("GET", "/tiles/base/1/0", {{"Origin", "https://any.example"}});
  EXPECT_EQ(elsewhere.status, 404u);
  EXPECT_EQ(header_names(elsewhere), std::set<std::string>{"content-length"});
}

TEST_F(CorsRouteTest, ListedOriginsAreEchoedOnlyWhenTheyMatch) {
  start(kListed);
  struct Case {
    std::optional<std::string> origin;
    std::string allowed;  // empty: no access-control-allow-origin
  };
  // The comparison is exact: another case in the host name or an explicit :443 makes a different
  // string, even where a browser would mean the same host. "null" and a missing Origin match
  // nothing.
  for (const Case& c : {
           Case{"https://maps.example.org", "https://maps.example.org"},
           Case{"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
           Case{"https://evil.example", ""},
           Case{"https://MAPS.example.org", ""},
           Case{"https://maps.example.org:443", ""},
           Case{"null", ""},
           Case{std::nullopt, ""},
       }) {
    Headers headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    for (const RouteAnswer& a : kRouteAnswers) {
      HttpResult r = send(a.method, a.target, headers);
      std::string label = c.origin.value_or("(none)") + " " + a.method + " " + a.target;
      EXPECT_EQ(r.status, a.status) << label;
      auto expected = a.headers;
      // Expected on all answers, also where the origin is not listed or not sent. The answer
      // depends on Origin, and a shared cache without this hint could give one site the answer
      // made for another.
      expected.insert("vary");
      if (!c.allowed.empty()) expected.insert("access-control-allow-origin");
      EXPECT_EQ(header_names(r), expected) << label;
      EXPECT_EQ(r.headers["vary"], "Origin") << label;
      if (!c.allowed.empty()) {
        EXPECT_EQ(r.headers["access-control-allow-origin"], c.allowed) << label;
      }
    }
  }
}

TEST_F(CorsRouteTest, PreflightIsAnswered204WithoutReachingTheTileHandler) {
  start(kListed);
  // The tile handler would answer the second target with 404 and the third with 400. Getting 204
  // for both shows that a preflight is settled before the path is looked at in detail.
  for (const char* target :
       {"/tiles/base/2/1/1.png", "/tiles/nope/2/1/1.png", "/tiles/base/abc/0/0.png", "/health"}) {
    HttpResult r = send("OPTIONS", target,
                        preflight_headers("https://maps.example.org", "authorization, x-api-key"));
    EXPECT_EQ(r.status, 204u) << target;
    EXPECT_EQ(r.body, "");
    // The whole map is compared, so this also checks that the 204 has no content-length.
    EXPECT_EQ(r.headers, (std::map<std::string, std::string>{
                             {"access-control-allow-origin", "https://maps.example.org"},
                             {"vary", "Origin"},
                             {"access-control-allow-methods", "GET, HEAD, OPTIONS"},
                             {"access-control-allow-headers", "authorization, x-api-key"},
                             {"access-control-max-age", "86400"},
                         }))
        << target;
  }
  EXPECT_TRUE(upstream_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "cache/base/2/1/1.png"));

  // An origin that is not listed still gets 204 with the allowed methods. What makes the browser
  // refuse is the missing access-control-allow-origin. No request headers were asked for, so none
  // are repeated.
  HttpResult unlisted =
      send("OPTIONS", "/tiles/base/2/1/1.png", preflight_headers("https://evil.example", ""));
  EXPECT_EQ(unlisted.status, 204u);
  EXPECT_EQ(unlisted.headers.count("access-control-allow-origin"), 0u);
  EXPECT_EQ(unlisted.headers.count("access-control-allow-headers"), 0u);
  EXPECT_EQ(unlisted.headers["access-control-allow-methods"], "GET, HEAD, OPTIONS");

  // Only OPTIONS with both Origin and Access-Control-Request-Method is a preflight.
  for (const Headers& headers :
       {Headers{{"Origin", "https://maps.example.org"}},
        Headers{{"Access-Control-Request-Method", "GET"}},
        Headers{{"Origin", "https://maps.example.org"}, {"Access-Control-Request-Method", ""}}}) {
    HttpResult r = send("OPTIONS", "/tiles/base/2/1/1.png", headers);
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.headers["allow"], "GET,HEAD");
    EXPECT_EQ(r.headers.count("access-control-allow-methods"), 0u);
  }
  HttpResult elsewhere =
      send("OPTIONS", "/tiles", preflight_headers("https://maps.example.org", "x-api-key"));
  EXPECT_EQ(elsewhere.status, 404u);
  EXPECT_EQ(header_names(elsewhere), std::set<std::string>{"content-length"});
  EXPECT_TRUE(upstream_.requests().empty());
}

// The request headers reach the answer only as a clean list of names, and the
// 204 without a length keeps the connection usable.
TEST_F(CorsRouteTest, PreflightRepeatsOnlyCleanHeaderListsOnAKeptConnection) {
  start(kAnyOrigin);
  struct Case {
    std::string request_headers;  // as sent on the wire
    std::string repeated;         // empty: not repeated
  };
  // The value is repeated only if it is a comma-separated list of header names. A space or a
  // semicolon between names, a byte outside ASCII and quotes each cause the whole header to be
  // left out, while the preflight itself still succeeds.
  for (const Case& c : {
           Case{"x-api-key", "x-api-key"},
           Case{"x-a,\r\n x-b", "x-a, x-b"},  // obsolete line folding arrives unfolded
           Case{"x-a x-b", ""},
           Case{"caf\xC3\xA9", ""},
           Case{"x-a;\tx-b", ""},
           Case{"x-a, \"x-b\"", ""},
       }) {
    std::string preflight =
        "OPTIONS /tiles/base/1/0/0.png HTTP/1.1\r\nHost: a\r\nOrigin: http://127.0.0.1:8000\r\n"
        "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: " +
        c.request_headers + "\r\n\r\n";
    // Both requests go out together on one connection. The second asks for the connection to be
    // closed, which ends the exchange.
    std::string answers = raw_exchange(service_->port(), preflight +
                                                             "GET /health HTTP/1.1\r\nHost: a\r\n"
                                                             "Connection: close\r\n\r\n");
    // Compared byte for byte, so the order of the headers counts. The 204 has no Content-Length,
    // and the health answer must begin right after its blank line: a stray body byte would show up
    // here.
    std::string expected =
        "HTTP/1.1 204 No Content\r\naccess-control-allow-origin: *\r\n"
        "access-control-allow-methods: GET, HEAD, OPTIONS\r\n" +
        (c.repeated.empty() ? "" : "access-control-allow-headers: " + c.repeated + "\r\n") +
        "access-control-max-age: 86400\r\n\r\n"
        "HTTP/1.1 200 OK\r\naccess-control-allow-origin: *\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    EXPECT_EQ(answers, expected) << c.request_headers;
  }
  // A control byte in a header value makes the request itself invalid, so it is answered with 400
  // and never treated as a preflight.
  std::string control = raw_exchange(
      service_->port(),
      "OPTIONS /health HTTP/1.1\r\nOrigin: http://a\r\nAccess-Control-Request-Method: GET\r\n"
      "Access-Control-Request-Headers: x-a\x01\r\n\r\n");
  EXPECT_TRUE(control.starts_with("HTTP/1.1 400 Bad Request\r\n")) << control;
}

}  // namespace
}  // namespace quillmap::test

namespace quillmap::test {
namespace {

// conditional_requests: validators on tile answers and the 304s they allow, on a
// clock the test moves. Whatever the case, a 304 is only ever given to a
// request whose ETag or date was sent with the very bytes a 200 gives now.
class ConditionalTileTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kT = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT

  void start(bool conditional_requests, std::optional<CorsPolicy> cors = std::nullopt) {
    Config config =
        test_config(dir_.path() / "cache", {{"base", upstream_.url("/{z}/{x}/{y}.png"), {}}});
    config.conditional_requests = conditional_requests;
    config.cors_allow_origin = std::move(cors);
    service_.emplace(std::move(config));
    // Set after the service is built, because the layer exists only from then on. The function
    // reads now_ at each call, so a test moves the service's time by assigning to it.
    service_->layer("base").clock = [this] { return now_.load(); };
  }

  // The defaults ask for tile 4/3/2, the same one that expire() and last_accessed_at() work on.
  HttpResult get(const Headers& headers = {}, std::string_view method = "GET",
                 std::string_view target = "/tiles/base/4/3/2.png") {
    return http_request(service_->port(), method, target, headers);
  }

  // Makes a tile stale without moving the clock, so a refetch can happen within the same second as
  // the first store. Changing now_ could not produce that case.
  void expire(std::uint32_t x = 3, std::uint32_t y = 2) {
    ASSERT_TRUE(run_coro(service_->layer("base").db->write(TileWrite::expire(4, x, y))));
  }

  // Flushes first, since the times of hits reach the row later than their answers. The value()
  // call throws if the row is missing.
  std::int64_t last_accessed_at() {
    EXPECT_TRUE(run_coro(service_->layer("base").db->flush_access_times()));
    return service_->layer("base")
        .db->locked([](sqlite::Connection& c) { return get_tile_meta(c, 4, 3, 2); })
        ->value()
        .last_accessed_at;
  }

  TempDir dir_;
  FakeUpstream upstream_;
  std::atomic<std::int64_t> now_ = kT;
  std::optional<InProcessService> service_;
};

// A 304 carries the 200's headers but content-type, and neither a body nor a
// content-length.
void expect_not_modified(const HttpResult& r, const HttpResult& ok, const std::string& what) {
  EXPECT_EQ(r.status, 304u) << what;
  EXPECT_EQ(r.body, "") << what;
  // Starts from a real 200 instead of a fixed list, so etag, last-modified and any other header
  // must be repeated with identical values. The 200 has to come from the same state of the tile.
  std::map<std::string, std::string> expected = ok.headers;
  expected.erase("content-type");
  expected.erase("content-length");
  EXPECT_EQ(r.headers, expected) << what;
}

TEST_F(ConditionalTileTest, WithoutTheKeyAnswersAreAsBeforeAndConditionsIgnored) {
  start(false);
  upstream_.set_default(Answer::ok("tile"));
  for (int i = 0; i < 2; ++i) {
    // In the second round the tile is 10 seconds old, when a service with the feature on would
    // also send a last-modified date. The plain header map shows that neither validator appears
    // and that "*" is ignored.
    now_ = kT + 10 * i;
    for (const Headers& h : {Headers{}, Headers{{"If-None-Match", "*"}},
                             Headers{{"If-Modified-Since", "Sat, 01 Jan 2100 00:00:00 GMT"}}}) {
      for (std::string_view method : {"GET", "HEAD"}) {
        HttpResult r = get(h, method);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, method == "GET" ? "tile" : "");
        std::map<std::string, std::string> plain = {{"content-type", "image/png"},
                                                    {"cache-control", "public, max-age=86400"},
                                                    {"content-length", "4"}};
        EXPECT_EQ(r.headers, plain);
      }
    }
  }
  EXPECT_EQ(upstream_.count("/4/3/2.png"), 1u);
}

TEST_F(ConditionalTileTest, ConditionsOfAHitTable) {
  start(true);
  upstream_.set_default(Answer::ok("the tile bytes"));
  HttpResult fetched = get();
  EXPECT_EQ(fetched.status, 200u);
  const std::string etag = tile_etag("the tile bytes");
  EXPECT_EQ(fetched.headers["etag"], etag);
  ASSERT_EQ(etag.size(), 20u);  // "<16 hex digits>-e": 14 bytes
  // The search starts behind the opening quote at index 1. Indexes 1 to 16 are hex digits, so the
  // first other character is the dash at 17.
  EXPECT_EQ(etag.find_first_not_of("0123456789abcdef", 1), 17u);
  EXPECT_EQ(etag.substr(17), "-e\"");
  // Stored in the current second: its date does not yet name these bytes alone.
  EXPECT_EQ(fetched.headers.count("last-modified"), 0u);

  // Once the second of the store has passed, no other bytes can be stored under that date, so the
  // answer now includes last-modified. The table below compares against this 200.
  now_ = kT + 10;
  const HttpResult ok = get();
  EXPECT_EQ(ok.body, "the tile bytes");
  EXPECT_EQ(ok.headers.at("etag"), etag);
  EXPECT_EQ(ok.headers.at("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  const std::string weak = "W/" + etag;
  struct Case {
    Headers headers;
    bool not_modified;
  };
  // If-None-Match ignores the W/ prefix and skips empty list elements, but one malformed part
  // makes the whole list match nothing, even with the right tag in it. If-Modified-Since matches
  // only the exact stored second, in any of the three HTTP date forms: a second later is refused
  // as well as a second earlier. With both headers present, the tag alone decides, as the last two
  // cases show.
  const std::vector<Case> cases = {
      {{{"If-None-Match", etag}}, true},
      {{{"If-None-Match", weak}}, true},
      {{{"If-None-Match", "*"}}, true},
      {{{"If-None-Match", "\"other\", " + etag}}, true},
      {{{"If-None-Match", " , \"other\" ,\t" + weak + " ,"}}, true},
      {{{"If-None-Match", "\"other\""}}, false},
      {{{"If-None-Match", "W/\"other\", \"\""}}, false},
      {{{"If-None-Match", etag.substr(1, etag.size() - 2)}}, false},  // unquoted
      {{{"If-None-Match", "junk, " + etag}}, false},                  // malformed list
      {{{"If-None-Match", etag + " junk"}}, false},
      {{{"If-None-Match", etag.substr(0, etag.size() - 1)}}, false},  // unclosed
      {{{"If-None-Match", "*, " + etag}}, false},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, false},  // before
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, true},   // at
      {{{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, true},
      {{{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, true},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:21 GMT"}}, false},  // after
      {{{"If-Modified-Since", "Sat, 01 Jan 2100 00:00:00 GMT"}}, false},
      {{{"If-Modified-Since", "yesterday at noon"}}, false},
      {{{"If-Modified-Since", std::string(100, '1')}}, false},
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}},
       false},
      {{{"If-None-Match", etag}, {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, true},
  };
  for (const Case& c : cases) {
    std::string what = c.headers.front().first + ": " + c.headers.front().second;
    if (c.headers.size() > 1) what += " and " + c.headers[1].first;
    for (std::string_view method : {"GET", "HEAD"}) {
      HttpResult r = get(c.headers, method);
      if (c.not_modified) {
        expect_not_modified(r, ok, what + " " + std::string(method));
      } else {
        EXPECT_EQ(r.status, 200u) << what;
        EXPECT_EQ(r.body, method == "GET" ? "the tile bytes" : "") << what;
        EXPECT_EQ(r.headers, ok.headers) << what;
      }
    }
  }
  // However the conditions turned out, all requests after the first were served from the cache.
  EXPECT_EQ(upstream_.count("/4/3/2.png"), 1u);
}

// A 304 is a hit: its access time is recorded as a 200's would be.
TEST_F(ConditionalTileTest, NotModifiedRecordsTheAccess) {
  start(true);
  upstream_.set_default(Answer::ok("tile"));
  ASSERT_EQ(get().status, 200u);
  now_ = kT + 50;
  expect_not_modified(get({{"If-None-Match", tile_etag("tile")}}), get(), "hit");
  // The last request, and the only one at this second, is answered with 304. Finding kT + 60 in
  // the row therefore proves that the 304 itself recorded the access.
  now_ = kT + 60;
  ASSERT_EQ(get({{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}).status, 304u);
  EXPECT_EQ(last_accessed_at(), kT + 60);
}

// A tile replaced within one second, expired, or replaced between a client's two
// requests: the old bytes' validators never get a 304 for the new ones.
TEST_F(ConditionalTileTest, ReplacedOrExpiredTilesNeverAnswer304ForOtherBytes) {
  start(true);
  // Used up in this order: the first get, the refetch after the first expire(), the failure after
  // the second, and the refetch at kT + 6.
  upstream_.script("/4/3/2.png", {Answer::ok("v1"), Answer::ok("v2"), Answer::status_only(503),
                                  Answer::ok("v3 longer")});
  const std::string v1 = tile_etag("v1"), v2 = tile_etag("v2"), v3 = tile_etag("v3 longer");
  // Within second kT: fetched v1, a hit of v1, then v2 stored in the same second.
  for (int i = 0; i < 2; ++i) {
    HttpResult r = get();
    EXPECT_EQ(r.body, "v1");
    EXPECT_EQ(r.headers.count("last-modified"), 0u);  // kT would also name v2
  }
  // Forces the second store within second kT. v1 and v2 then share the same fetch time, so a date
  // sent with v1 would later have matched v2.
  expire();
  HttpResult replaced = get({{"If-None-Match", v1}});
  EXPECT_EQ(replaced.status, 200u);
  EXPECT_EQ(replaced.body, "v2");
  EXPECT_EQ(replaced.headers.count("last-modified"), 0u);

  // v2 can now carry the date kT. That is sound because no answer with v1 ever carried it.
  now_ = kT + 5;
  HttpResult later = get({{"If-None-Match", v1}});
  EXPECT_EQ(later.body, "v2");
  EXPECT_EQ(later.headers.at("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(get({{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}).status, 304u);

  // Expired, the upstream failing: the stale copy keeps its ETag but has no date.
  expire();
  HttpResult stale = get({{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  EXPECT_EQ(stale.status, 200u);
  EXPECT_EQ(stale.body, "v2");
  EXPECT_EQ(stale.headers.count("last-modified"), 0u);
  EXPECT_EQ(stale.headers.at("etag"), v2);
  // Replaced between two requests: the second asks with v2's validators.
  now_ = kT + 6;
  HttpResult changed = get({{"If-None-Match", v2}});
  EXPECT_EQ(changed.status, 200u);
  EXPECT_EQ(changed.body, "v3 longer");
  EXPECT_EQ(changed.headers.at("etag"), v3);
  // Past the second in which v3 was stored, so its date, 22:13:26, is now in use. The validators
  // of v2 give the full new tile and those of v3 give 304.
  now_ = kT + 10;
  EXPECT_EQ(get({{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}).body, "v3 longer");
  EXPECT_EQ(get({{"If-None-Match", v2}}).body, "v3 longer");
  EXPECT_EQ(get({{"If-None-Match", v3}}).status, 304u);
  EXPECT_EQ(get({{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:26 GMT"}}).status, 304u);
  EXPECT_EQ(upstream_.count("/4/3/2.png"), 4u);
}

// The answers of a fetch, and the stale copy an upstream 404 or failure leaves,
// give 304 too when the client holds their bytes.
TEST_F(ConditionalTileTest, FetchedAndStaleAnswersMayBe304) {
  start(true);
  upstream_.script("/4/3/2.png", {Answer::ok("fetched"), Answer::status_only(404)});
  // The client holds the bytes although the cache does not. The tile is fetched and stored first,
  // and only then is the tag compared, which is why the file exists after a 304.
  HttpResult miss = get({{"If-None-Match", tile_etag("fetched")}});
  EXPECT_EQ(miss.status, 304u);
  EXPECT_EQ(miss.headers.at("etag"), tile_etag("fetched"));
  EXPECT_EQ(read_file(dir_.path() / "cache" / "base" / "4/3/2.png"), "fetched");
  now_ = kT + 30;
  expire();
  // The upstream now answers 404, so the copy is served as stale. Its ETag still names its bytes
  // exactly, and the condition may match.
  HttpResult stale = get({{"If-None-Match", tile_etag("fetched")}});
  EXPECT_EQ(stale.status, 304u);
  EXPECT_EQ(upstream_.count("/4/3/2.png"), 2u);
}

// A request for a stale tile waits for its upstream while another store
// replaces the copy with bytes of the same size; the failed or 404 refresh then
// leaves the new copy as the answer, which the date read before the wait
// (naming the old copy, which a client holds) must neither date nor match.
TEST_F(ConditionalTileTest, StaleAnswerOfACopyReplacedDuringTheRefreshHasNoOldDate) {
  start(true);
  const std::string old_date = "Tue, 14 Nov 2023 22:13:20 GMT";
  for (unsigned status : {404u, 503u}) {
    SCOPED_TRACE(status);
    // Each status uses a tile of its own, so the second round starts with nothing cached. The
    // clock is set back to kT below for the same reason.
    const std::uint32_t x = status == 404u ? 3 : 5;
    const std::string target = fmt::format("/tiles/base/4/{}/2.png", x);
    upstream_.script(fmt::format("/4/{}/2.png", x),
                     {Answer::ok("tile-B1"), Answer::status_only(status)});
    now_ = kT;
    ASSERT_EQ(get({}, "GET", target).body, "tile-B1");
    now_ = kT + 10;
    ASSERT_EQ(get({}, "GET", target).headers.at("last-modified"), old_date);

    now_ = kT + 8 * 86400;  // stale
    // Forgets the first fetch, so that waiting for one request below means the refresh and not the
    // earlier one.
    upstream_.clear_requests();
    upstream_.hold();
    auto waiting = std::async(std::launch::async, [&] {
      return get({{"If-Modified-Since", old_date}}, "GET", target);
    });
    ASSERT_TRUE(upstream_.wait_for_requests(1));
    // Replaces the copy while the refresh is held at the upstream. Both versions are 7 bytes long,
    // so the length check cannot tell them apart and only the handling of the date is tested.
    ASSERT_TRUE(run_coro(service_->layer("base").store_tile(4, x, 2, make_bytes("tile-B2"))));
    upstream_.release();
    HttpResult stale = waiting.get();
    EXPECT_EQ(stale.status, 200u);
    EXPECT_EQ(stale.body, "tile-B2");
    // The tag must belong to the bytes actually sent, those of the new copy.
    EXPECT_EQ(stale.headers.at("etag"), tile_etag("tile-B2"));
    EXPECT_EQ(stale.headers.count("last-modified"), 0u);
  }
}

// The 304 here answers a miss, and it must pass through the CORS step like a 200. Without the
// allow-origin header a browser would withhold the answer from the page.
TEST_F(ConditionalTileTest, NotModifiedOnACorsRouteCarriesTheCorsHeaders) {
  start(true, CorsPolicy{true, {}});
  upstream_.set_default(Answer::ok("tile"));
  Headers headers = {{"Origin", "http://127.0.0.1:8000"}, {"If-None-Match", tile_etag("tile")}};
  HttpResult r = get(headers);
  EXPECT_EQ(r.status, 304u);
  EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(r.headers["cache-control"], "public, max-age=86400");
}

// On the wire: a 304 has neither Content-Length nor body, and the connection
// goes on with the next request.
TEST_F(ConditionalTileTest, NotModifiedOnTheWireHasNoBodyAndKeepsTheConnection) {
  start(true);
  upstream_.set_default(Answer::ok("tile"));
  ASSERT_EQ(get().status, 200u);
  std::string request =
      "GET /tiles/base/4/3/2.png HTTP/1.1\r\nhost: x\r\nif-none-match: " + tile_etag("tile") +
      "\r\n\r\n";
  std::string reply =
      raw_exchange(service_->port(), request + "GET /health HTTP/1.1\r\nconnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 304 Not Modified\r\n")) << reply;
  // Everything up to and including the blank line, whose four characters are added to the position
  // found. What follows must start with the next status line, so any body bytes after the 304
  // would fail the last check.
  std::string first = reply.substr(0, reply.find("\r\n\r\n") + 4);
  EXPECT_EQ(lower_case(first).find("content-length"), std::string::npos) << reply;
  EXPECT_EQ(reply.substr(first.size()).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
}

}  // namespace
}  // namespace quillmap::test
