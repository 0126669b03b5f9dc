/*
 * Checks URL building, status text and the outcomes of a tile fetch: a tile, no tile, or an error
 * whose message is compared in full. Each fetch test first scripts answers per path on a fake
 * server, then runs the fetch and compares its result with the requests counted and the log lines
 * captured. A script holding one answer repeats it for each request to that path. Pauses are
 * measured in a unit passed to the fetch, so most tests shrink them to milliseconds while the log
 * text stays the same.
 */
#include "tiles/upstream.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/fake_upstream.hpp"
#include "support/log_capture.hpp"
#include "support/run_coro.hpp"
#include "support/temp_files.hpp"

namespace quillmap {
namespace {

using namespace std::chrono_literals;
using test::Answer;

// The answer's tile, nothing for a 404 (an unconditional fetch gets no other kind).
Result<std::optional<Bytes>> tile_of(Result<UpstreamAnswer> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  // An empty optional means no tile, which is different from a tile of zero bytes: a 204 comes
  // back with a value whose size is 0.
  if (answer->kind != UpstreamAnswer::Kind::Tile) return std::optional<Bytes>{};
  return std::optional<Bytes>{std::move(answer->bytes)};
}

class FetchTest : public ::testing::Test {
 protected:
  // The default coordinates reappear in expected paths and log lines (z=5 x=17 y=11), so changing
  // them breaks those texts.
  Result<std::optional<Bytes>> fetch(const std::string& url_template, std::uint8_t z = 5,
                                     std::uint32_t x = 17, std::uint32_t y = 11,
                                     std::chrono::milliseconds unit = 10ms) {
    return tile_of(
        test::run_coro(fetch_upstream(*client_, url_template, z, x, y, "quillmap-test", unit)));
  }

  // Members are destroyed in reverse order, so the client goes away before the server it talks to.
  test::FakeUpstream upstream_;
  std::shared_ptr<HttpClient> client_ = *HttpClient::create();
  test::LogCapture logs_;
};

TEST(BuildTileUrl, ReplacesEveryPlaceholderInOrder) {
  EXPECT_EQ(build_tile_url("/{z}/{x}/{y}.png", 5, 17, 11), "/5/17/11.png");
  EXPECT_EQ(build_tile_url("{z}{z}-{x}-{y}{y}", 0, 0, 0), "00-0-00");
  // Placeholders are case-sensitive, and a coordinate the template doesn't name is dropped without
  // error.
  EXPECT_EQ(build_tile_url("/{Z}/{x}", 1, 4294967295u, 2), "/{Z}/4294967295");
  EXPECT_EQ(build_tile_url("http://fixed/tile.png", 1, 2, 3), "http://fixed/tile.png");
  // Only the inner {z} is a placeholder; the outer braces stay as plain text.
  EXPECT_EQ(build_tile_url("{{z}}", 7, 0, 0), "{7}");
}

TEST(StatusText, StandardReasonOrUnknown) {
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST_F(FetchTest, SuccessReturnsTheWholeBody) {
  upstream_.script("/5/17/11.png", {Answer::ok("tile")});
  auto result = fetch(upstream_.url("/{z}/{x}/{y}.png"));
  // Two checks: the fetch succeeded, and it produced a tile. The later dereference needs both.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(***result, "tile");
  EXPECT_EQ(upstream_.requests()[0].headers["user-agent"], "quillmap-test");
}

TEST_F(FetchTest, NoContentIsAnEmptyTile) {
  upstream_.script("/t", {Answer::status_only(204)});
  auto result = fetch(upstream_.url("/t"));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((**result)->size(), 0u);
}

TEST_F(FetchTest, LargestColumnIsWrittenWithTenDigits) {
  upstream_.script("/0/4294967295/0", {Answer::ok("x")});
  EXPECT_TRUE(fetch(upstream_.url("/{z}/{x}/{y}"), 0, 4294967295u, 0));
  // The count shows that the full 32-bit value reached the request path, neither cut short nor
  // turned negative.
  EXPECT_EQ(upstream_.count("/0/4294967295/0"), 1u);
}

TEST_F(FetchTest, RateLimitThenSuccessPausesOnce) {
  upstream_.script("/t", {Answer::status_only(429), Answer::ok("tile")});
  auto result = fetch(upstream_.url("/t"));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(upstream_.count("/t"), 2u);
  // The line says 2s although the unit here is 10ms: the text gives the number of units, so the
  // pause is about 20ms.
  auto warnings = logs_.matching(
      {" WARN quillmap::upstream: Rate limited (429) fetching tile z=5 x=17 y=11, backing off 2s"});
  EXPECT_EQ(warnings.size(), 1u);
}

// Three attempts have two gaps between them, hence one pause of 2 units and one of 4.
TEST_F(FetchTest, ThreeRateLimitsEndInError) {
  upstream_.script("/t", {Answer::status_only(429)});
  auto result = fetch(upstream_.url("/t"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Rate limited after 3 attempts: " + upstream_.url("/t"));
  EXPECT_EQ(logs_.matching({"backing off 2s"}).size(), 1u);
  EXPECT_EQ(logs_.matching({"backing off 4s"}).size(), 1u);
  EXPECT_EQ(upstream_.count("/t"), 3u);
}

TEST_F(FetchTest, NotFoundAtOnceOrAfterARateLimit) {
  upstream_.script("/a", {Answer::status_only(404)});
  auto at_once = fetch(upstream_.url("/a"));
  // A 404 is a successful fetch without a tile, so the result holds a value while the optional
  // inside it is empty.
  ASSERT_TRUE(at_once);
  EXPECT_FALSE(at_once->has_value());
  EXPECT_EQ(upstream_.count("/a"), 1u);

  upstream_.script("/b", {Answer::status_only(429), Answer::status_only(404)});
  auto after = fetch(upstream_.url("/b"));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  EXPECT_EQ(upstream_.count("/b"), 2u);
}

// Unlike 429, a 503 is final at the first answer. The 302 carries no location header, so there is
// nothing to follow and it is reported like the other statuses.
TEST_F(FetchTest, OtherStatusesEndAtOnceWithoutRetry) {
  struct Case {
    unsigned status;
    const char* text;
  };
  for (const Case& c :
       {Case{500, "500 Internal Server Error"}, Case{403, "403 Forbidden"},
        Case{503, "503 Service Unavailable"}, Case{599, "599 <unknown status code>"},
        Case{302, "302 Found"}, Case{304, "304 Not Modified"}}) {
    // A path per status keeps each request count separate.
    std::string target = "/s" + std::to_string(c.status);
    upstream_.script(target, {Answer::status_only(c.status)});
    auto result = fetch(upstream_.url(target));
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error().message,
              std::string("Upstream ") + c.text + " for " + upstream_.url(target));
    EXPECT_EQ(upstream_.count(target), 1u);
  }
  EXPECT_TRUE(logs_.matching({"WARN"}).empty());
}

TEST_F(FetchTest, UnparsableTemplateRetriesWithoutTraffic) {
  auto result = fetch("not a url/{z}");
  ASSERT_FALSE(result);
  // The coordinate is filled in before the URL is parsed, so the message shows 5 in place of {z}.
  EXPECT_EQ(result.error().message, "builder error for url (not a url/5)");
  EXPECT_EQ(
      logs_.matching({"Request error (attempt 1): builder error for url (not a url/5)"}).size(),
      1u);
  EXPECT_EQ(logs_.matching({"Request error (attempt 2): "}).size(), 1u);
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(FetchTest, RefusedConnectionAndMixedSequence) {
  auto refused = fetch("http://127.0.0.1:1/{z}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "error sending request for url (http://127.0.0.1:1/5)");

  // Rate limits and request errors share one attempt counter: the drop is logged as attempt 2
  // although it is the first of its kind, and the 503 then ends the fetch on attempt 3.
  upstream_.script(
      "/m", {Answer::status_only(429), Answer::of(Answer::Kind::Drop), Answer::status_only(503)});
  auto mixed = fetch(upstream_.url("/m"));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message, "Upstream 503 Service Unavailable for " + upstream_.url("/m"));
  // One warning of each kind: the 429's connection is not kept, so the dropped
  // second request fails as such instead of being retried by libcurl on a new one.
  EXPECT_EQ(logs_.matching({"backing off 2s"}).size(), 1u);
  EXPECT_EQ(logs_
                .matching({"Request error (attempt 2): error sending request for url (" +
                           upstream_.url("/m") + ")"})
                .size(),
            1u);
}

TEST_F(FetchTest, FaultsEndInTheirOutcomesWithoutLeakingDescriptors) {
  Answer loop = Answer::status_only(302);
  // The redirect points at itself, so following it never reaches a final answer and the fetch ends
  // as a request error.
  loop.headers = {{"location", "/loop"}};
  upstream_.script("/loop", {loop});
  upstream_.script("/cut", {Answer::of(Answer::Kind::CutMidBody)});
  upstream_.script("/big", {Answer::ok(std::string(10 * 1024 * 1024, 'b'))});

  auto big = fetch(upstream_.url("/big"));
  ASSERT_TRUE(big && *big);
  EXPECT_EQ((**big)->size(), 10u * 1024 * 1024);
  auto looping = fetch(upstream_.url("/loop"));
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().message,
            "error sending request for url (" + upstream_.url("/loop") + ")");
  auto unresolvable = fetch("http://no-such-host.invalid/{z}");
  ASSERT_FALSE(unresolvable);
  EXPECT_EQ(unresolvable.error().message,
            "error sending request for url (http://no-such-host.invalid/5)");

  // Taken after the fetches above, so descriptors they left open for reuse are already counted.
  // Each round below fails in three ways, and leaking one descriptor in just one of them would add
  // 40, far over the allowance of 2.
  const int before = test::open_descriptors();
  for (int i = 0; i < 40; ++i) {
    EXPECT_FALSE(fetch("http://127.0.0.1:1/{z}", 1, 1, 1, 0ms));
    EXPECT_FALSE(fetch(upstream_.url("/cut"), 1, 1, 1, 0ms));
    EXPECT_FALSE(fetch("::bad::", 1, 1, 1, 0ms));
  }
  EXPECT_LE(test::open_descriptors(), before + 2);
}

// Request errors are retried, but once the body has started to arrive a failure is final, so the
// server sees one request.
TEST_F(FetchTest, BodyFailureIsNotRetried) {
  upstream_.script("/cut", {Answer::of(Answer::Kind::CutMidBody)});
  auto result = fetch(upstream_.url("/cut"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "error decoding response body");
  EXPECT_EQ(upstream_.count("/cut"), 1u);
}

TEST_F(FetchTest, RealPausesAreTwoThenFourSeconds) {
  upstream_.script("/t", {Answer::status_only(429)});
  auto start = std::chrono::steady_clock::now();
  // Calls the fetch directly, leaving out the unit so that its default applies: 2s + 4s = 6s. Only
  // a lower bound is checked, since a busy machine may take longer.
  auto result = test::run_coro(fetch_upstream(*client_, upstream_.url("/t"), 1, 1, 1, "ua"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_GE(elapsed, 6s);
}

TEST_F(FetchTest, ManyConcurrentFetchesLeaveTheWorkerFree) {
  upstream_.script("/ok", {Answer::ok("tile")});
  upstream_.script("/missing", {Answer::status_only(404)});
  Answer slow = Answer::ok("slow");
  // Must stay well above the 50ms timer below, so that these fetches are still waiting when it
  // fires.
  slow.delay = 200ms;
  upstream_.script("/slow", {slow});

  boost::asio::io_context ioc;  // one thread: a blocked worker would stall everything
  std::atomic<int> tiles = 0, not_found = 0, errors = 0;
  const char* targets[] = {"/ok", "/missing", "/slow", "/nothing-500"};
  upstream_.script("/nothing-500", {Answer::status_only(500)});
  for (int i = 0; i < 300; ++i) {
    // 300 fetches over four targets give 75 each: /ok and /slow make 150 tiles, /missing 75
    // without a tile, and the 500s 75 errors.
    std::string url = upstream_.url(targets[i % 4]);
    boost::asio::co_spawn(ioc, fetch_upstream(*client_, url, 1, 1, 1, "ua", 10ms),
                          [&](std::exception_ptr, Result<UpstreamAnswer> r) {
                            if (!r)
                              ++errors;
                            else if (r->kind == UpstreamAnswer::Kind::Tile)
                              ++tiles;
                            else
                              ++not_found;
                          });
  }
  bool timer_fired = false;
  boost::asio::steady_timer timer(ioc, 50ms);
  // With the thread free, the 75 slow tiles can't be in yet, so the count is at most 75. If
  // fetches blocked the thread, this handler would run late and could find all 150.
  timer.async_wait([&](auto) { timer_fired = tiles < 150; });  // fires while fetches are still out
  // Returns once all fetches and the timer are done, so the counters captured by reference outlive
  // their handlers.
  ioc.run();
  EXPECT_TRUE(timer_fired);
  EXPECT_EQ(tiles, 150);
  EXPECT_EQ(not_found, 75);
  EXPECT_EQ(errors, 75);
}

}  // namespace
}  // namespace quillmap
