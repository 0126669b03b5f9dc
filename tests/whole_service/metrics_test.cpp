/*
 * Checks that the service's metrics agree with what its clients and its upstream saw, by running
 * the built binary over loopback and reading /metrics as text. The fixture prepares the cache
 * database and tile files, scripts the upstream, then starts the service. The main test sends
 * requests with known outcomes, polls for the counters that arrive late, drops the tiles table to
 * provoke a database error, and compares a last scrape with the expected figures. The counters
 * accumulate, so an extra tile request changes a figure checked further down. A separate test
 * covers start-up with an unusable metrics address.
 */
#include <sqlite3.h>

#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "storage/tile_rows.hpp"
#include "support/fake_upstream.hpp"
#include "support/loopback_http.hpp"
#include "support/promtool.hpp"
#include "support/service_process.hpp"
#include "support/temp_files.hpp"

namespace quillmap {
namespace {

using namespace std::chrono_literals;
using test::Answer;

using test::promtool_check;
using test::promtool_installed;
using test::sample;

// The built binary with a metrics listener, in front of a fake upstream, over a
// cache prepared with a stale tile, a fresh one whose access time cannot be
// updated, and rows that cannot be inserted.
class MetricsService : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto layer_dir = dir_.path() / "cache" / "base";
    auto db = open_db((layer_dir / "meta.db").string());
    // A failed ASSERT returns from SetUp, and GoogleTest then does not run the test body.
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(write_tile_row(*db, 1, 0, 0, 1, 5));           // stale
    ASSERT_TRUE(write_tile_row(*db, 1, 1, 0, unix_now(), 6));  // fresh
    // The order matters: both rows are inserted before no_store exists, and the UPDATE runs before
    // no_touch exists, because RAISE(ABORT) would refuse them afterwards.
    ASSERT_TRUE(db->execute_batch(
        "UPDATE tiles SET last_accessed_at = 1;"
        "CREATE TRIGGER no_touch BEFORE UPDATE ON tiles BEGIN SELECT RAISE(ABORT, 'no'); END;"
        "CREATE TRIGGER no_store BEFORE INSERT ON tiles BEGIN SELECT RAISE(ABORT, 'no'); END;"));
    // The file lengths match the sizes in the rows, 5 and 6 bytes, which add up to the 11 bytes
    // expected of the cache gauge.
    test::write_file(layer_dir / "1" / "0" / "0.png", "stale");
    test::write_file(layer_dir / "1" / "1" / "0.png", "fresh!");

    // Paths without a script get this 404; the request for 2/1/0 relies on it.
    upstream_.set_default(Answer::status_only(404));
    upstream_.script("/1/0/0.png", {Answer::status_only(503)});
    upstream_.script("/2/0/0.png", {Answer::ok("fetched")});
    upstream_.script("/2/2/0.png", {Answer::status_only(503)});
    upstream_.script("/2/3/0.png", {Answer::of(Answer::Kind::Hang)});
    port_ = test::free_port();
    metrics_port_ = test::free_port();
    // In TOML a top-level key has to stand before the first table header, so this line is put in
    // front of the generated configuration.
    std::string config =
        fmt::format("metrics_bind_addr = \"127.0.0.1:{}\"\n", metrics_port_) +
        test::make_config(fmt::format("127.0.0.1:{}", port_), dir_.path() / "cache",
                          {{"base", upstream_.url("/{z}/{x}/{y}.png"), std::nullopt}});
    test::write_file(dir_.path() / "config.toml", config);
    // The service starts last because it reads the configuration, the database and the files
    // written above. The relative config name works because the process runs in the temporary
    // directory.
    service_.emplace(std::vector<std::string>{"-c", "config.toml"}, dir_.path());
    ASSERT_TRUE(service_->wait_for_output(fmt::format("Metrics on 127.0.0.1:{}", metrics_port_)))
        << service_->out() << service_->err();
  }

  test::TempDir dir_;
  test::FakeUpstream upstream_;
  std::uint16_t port_ = 0;
  std::uint16_t metrics_port_ = 0;
  // Optional because it can start only once SetUp has written its input. Declared last, it is
  // destroyed first, before the upstream and the directory it uses.
  std::optional<test::ServiceProcess> service_;
};

TEST_F(MetricsService, EveryOutcomeIsCountedAndTheExpositionIsValid) {
  const std::pair<const char*, unsigned> requests[] = {
      {"/tiles/base/1/1/0.png", 200},  // hit; its access time fails
      {"/tiles/base/1/0/0.png", 200},  // stale: the upstream answers 503
      {"/tiles/base/2/0/0.png", 200},  // fetched; its row fails
      {"/tiles/base/2/1/0.png", 404},  // not found upstream
      {"/tiles/base/2/2/0.png", 503},  // unavailable
      {"/tiles/base/1/2/0.png", 400},  // x out of range
      {"/tiles/base/z/0/0.png", 400},  // z not a number
      {"/tiles/nope/1/0/0.png", 404},  // unknown layer
      {"/tiles/nope/z/0/0.png", 400},
  };
  // Zoom 1 has the x values 0 and 1, so 1/2/0 is refused as out of range. The two bad requests for
  // a known layer count under "base", the one for "nope" under an empty layer label.
  for (const auto& [target, status] : requests) {
    EXPECT_EQ(test::http_request(port_, "GET", target).status, status) << target;
  }
  // A client that gives up waiting for a hanging upstream.
  EXPECT_EQ(
      test::raw_exchange(port_, "GET /tiles/base/2/3/0.png HTTP/1.1\r\nhost: x\r\n\r\n", 300ms),
      "");
  auto abandoned_counted = [&] {
    std::string text = test::http_request(metrics_port_, "GET", "/metrics").body;
    return sample(text, R"(quillmap_tile_requests_total{layer="base",outcome="abandoned"})") == "1";
  };
  // Waits up to 250 x 20 ms = 5 s of sleep. Running out of tries is not reported here; the check
  // of the "abandoned" count below then fails.
  for (int i = 0; i < 250 && !abandoned_counted(); ++i) std::this_thread::sleep_for(20ms);
  // The hit's access time is written (and refused) within two seconds of its answer.
  auto access_failure_counted = [&] {
    std::string text = test::http_request(metrics_port_, "GET", "/metrics").body;
    return sample(text, R"(quillmap_access_update_failures_total{layer="base"})") == "1";
  };
  for (int i = 0; i < 100 && !access_failure_counted(); ++i) std::this_thread::sleep_for(20ms);
  // The totals are read before the table goes: an upkeep that sees the outside
  // change forgets them until the next count.
  const std::string before_drop = test::http_request(metrics_port_, "GET", "/metrics").body;
  // The fetched tile adds nothing: no_store refused its row, so the totals stay at the two
  // prepared rows, 5 + 6 = 11 bytes.
  EXPECT_EQ(sample(before_drop, "quillmap_cache_bytes{layer=\"base\"}"),
            "11");  // counted after start-up
  EXPECT_EQ(sample(before_drop, "quillmap_cache_tiles{layer=\"base\"}"), "2");
  {
    // Opened without SQLITE_OPEN_CREATE, so a wrong path fails instead of making an empty
    // database. The service has the file open too, hence the busy timeout of 5 s for the lock.
    auto db = sqlite::Connection::open((dir_.path() / "cache" / "base" / "meta.db").string(),
                                       SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    db->busy_timeout(5000);
    ASSERT_TRUE(db->execute_batch("DROP TABLE tiles"));
  }
  // With the table gone the lookup itself fails, which gives the "db_error" outcome. The fetch
  // counts below leave no room for an upstream answer to this request.
  EXPECT_EQ(test::http_request(port_, "GET", "/tiles/base/3/0/0.png").status, 500u);

  test::HttpResult scrape = test::http_request(metrics_port_, "GET", "/metrics");
  ASSERT_EQ(scrape.status, 200u);
  EXPECT_EQ(scrape.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(test::http_request(metrics_port_, "GET", "/tiles/base/1/1/0.png").status, 404u);
  const std::string& text = scrape.body;
  auto requests_of = [&](std::string_view layer, std::string_view outcome) {
    // Doubled braces are fmt's escape for literal ones, so ("base", "hit") gives
    // quillmap_tile_requests_total{layer="base",outcome="hit"}.
    return sample(text, fmt::format("quillmap_tile_requests_total{{layer=\"{}\",outcome=\"{}\"}}",
                                    layer, outcome));
  };
  EXPECT_EQ(requests_of("base", "hit"), "1");
  EXPECT_EQ(requests_of("base", "stale"), "1");
  EXPECT_EQ(requests_of("base", "fetched"), "1");
  EXPECT_EQ(requests_of("base", "not_found"), "1");
  EXPECT_EQ(requests_of("base", "unavailable"), "1");
  EXPECT_EQ(requests_of("base", "bad_request"), "2");
  EXPECT_EQ(requests_of("base", "abandoned"), "1");
  EXPECT_EQ(requests_of("base", "db_error"), "1");
  EXPECT_EQ(requests_of("", "unknown_layer"), "1");
  EXPECT_EQ(requests_of("", "bad_request"), "1");
  // The duration series has no layer label, so it joins the 2 bad requests of "base" with the 1 of
  // the empty layer.
  EXPECT_EQ(sample(text, "quillmap_tile_request_duration_seconds_count{outcome=\"bad_request\"}"),
            "3");
  auto fetches = [&](std::string_view result) {
    return sample(text, fmt::format("quillmap_upstream_fetches_total{{layer=\"base\",upstream="
                                    "\"primary\",result=\"{}\"}}",
                                    result));
  };
  EXPECT_EQ(fetches("200"), "1");
  EXPECT_EQ(fetches("404"), "1");
  // Both 503 answers land here: the one for the stale tile, whose client still got 200, and the
  // one for 2/2/0.
  EXPECT_EQ(fetches("other_status"), "2");
  // One 200, one 404 and two 503s make 4. The hanging request, which got no answer, is not among
  // them.
  EXPECT_EQ(sample(text, "quillmap_upstream_attempts_total{layer=\"base\",upstream=\"primary\"}"),
            "4");
  EXPECT_EQ(sample(text, "quillmap_store_failures_total{layer=\"base\"}"), "1");
  EXPECT_EQ(sample(text, "quillmap_access_update_failures_total{layer=\"base\"}"), "1");
  EXPECT_EQ(sample(text, "quillmap_cache_limit_bytes{layer=\"base\"}"), "1073741824");
  // These figures depend on the moment and the process, so the test asks only that they are
  // present.
  EXPECT_TRUE(sample(text, "quillmap_open_connections"));
  EXPECT_TRUE(sample(text, "process_open_fds"));

  // Skipping returns from the test, so it comes after the checks that do not need promtool.
  if (!promtool_installed())
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  auto [status, output] = promtool_check(text);
  EXPECT_EQ(status, 0) << output;
  // Any remark from promtool fails the test, even when its exit status is 0.
  EXPECT_EQ(output, "");
}

TEST(MetricsStartup, AnUnusableAddressNamesTheKey) {
  test::TempDir dir;
  test::FakeUpstream upstream;
  std::string config =
      "metrics_bind_addr = \"no-port-here\"\n" +
      test::make_config(fmt::format("127.0.0.1:{}", test::free_port()), dir.path() / "cache",
                        {{"base", upstream.url("/{z}/{x}/{y}.png"), std::nullopt}});
  test::write_file(dir.path() / "config.toml", config);
  test::ProcessResult r = test::run_quillmap({"-c", "config.toml"}, dir.path());
  // The process has to end by itself. The message names the configuration key, and the missing
  // "Listening on" shows that it gave up before reporting a listener.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: metrics_bind_addr: invalid socket address\n");
  EXPECT_EQ(r.out.find("Listening on"), std::string::npos);
}

}  // namespace
}  // namespace quillmap
