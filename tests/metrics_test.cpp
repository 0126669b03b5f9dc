// The metrics registry, its exposition (checked with promtool where installed),
// the fetch counting, and the metrics listener of the built binary.
#include "metrics.hpp"

#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "db.hpp"
#include "io_threads.hpp"
#include "support.hpp"
#include "upstream.hpp"

namespace quillmap {
namespace {

using namespace std::chrono_literals;
using metrics::FetchResult;
using metrics::Outcome;
using metrics::Upstream;
using test::Answer;

// The shell's command -v succeeds only when it can find the program; its output is discarded so
// the test log stays readable.
bool promtool_installed() {
  return std::system("command -v promtool >/dev/null 2>&1") == 0;
}

// promtool check metrics on the text: its exit status and what it printed.
std::pair<int, std::string> promtool_check(const std::string& exposition) {
  // popen gives a pipe in one direction only, here for reading the output, so the input goes
  // through a file. The directory lives until the function returns, which is after pclose has
  // waited for the command.
  test::TempDir dir;
  test::write_file(dir.path() / "metrics.txt", exposition);
  std::string command =
      "promtool check metrics < " + (dir.path() / "metrics.txt").string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buf[4096];
  // fread returns 0 at the end of the output or on an error. The buffer has no terminator, so the
  // length is passed to append.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  // pclose returns a wait status, not an exit code. A command that did not exit normally, such as
  // one ended by a signal, is reported as -1, like a failed popen.
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The value of the series written exactly as given (name and labels), or nothing.
std::optional<std::string> sample(const std::string& exposition, const std::string& series) {
  // The space ends the series name, so a longer name that starts the same way does not match.
  std::string prefix = series + " ";
  // A match counts only at the start of the text or right after a newline, which keeps comment
  // lines and the tails of longer names out.
  std::size_t at = exposition.starts_with(prefix) ? 0 : exposition.find("\n" + prefix);
  if (at == std::string::npos) return std::nullopt;
  // A find result points at the newline, so it is moved to the series itself. In "a 1\nb 2\n" the
  // series b is found at 3 and moved to 4; its prefix has 2 characters, so the value starts at 6.
  if (at != 0) ++at;
  std::size_t start = at + prefix.size();
  // If the last line has no newline, find returns npos and the length becomes huge; substr then
  // simply stops at the end of the text.
  return exposition.substr(start, exposition.find('\n', start) - start);
}

// Runs counting from both kinds of thread at once, two io contexts and two outsiders, and demands
// an exact sum of 120000.
TEST(MetricsRegistry, CountsFromEveryThreadAddUp) {
  metrics::Registry registry({"base"}, 100, 2);
  metrics::LayerSeries& series = registry.layer(0);
  IoThreads threads(2);
  constexpr int kPerJob = 20000;
  std::atomic<int> jobs_left = 6;
  for (int job = 0; job < 4; ++job) {
    // Jobs 0 and 2 go to the first context, 1 and 3 to the second, so both contexts count at the
    // same time as the plain threads.
    boost::asio::post(threads.context(job % 2), [&] {
      for (int i = 0; i < kPerJob; ++i) series.count_request(Outcome::Hit);
      if (--jobs_left == 0) threads.stop();
    });
  }
  std::vector<std::thread> others;  // threads outside IoThreads share one shard
  for (int t = 0; t < 2; ++t) {
    others.emplace_back([&] {
      for (int i = 0; i < kPerJob; ++i) series.count_request(Outcome::Hit);
      // Any of the six may finish last, so each one checks; stopping earlier could leave posted
      // jobs unrun and the total short.
      if (--jobs_left == 0) threads.stop();
    });
  }
  threads.run();
  for (auto& t : others) t.join();
  EXPECT_EQ(series.requests(Outcome::Hit), 6u * kPerJob);
  // A neighbouring outcome stays at zero, which shows that the increments went to the right
  // counter only.
  EXPECT_EQ(series.requests(Outcome::Fetched), 0u);
}

TEST(MetricsRegistry, HistogramBucketsAreCumulativeWithSumAndCount) {
  metrics::Registry registry({"base"}, 100, 1);
  // The four durations are chosen by their buckets: two up to 0.0005, one first counted at 0.0025,
  // and one beyond the largest finite bound checked here.
  registry.observe_request(Outcome::Hit, 300us);
  registry.observe_request(Outcome::Hit, 500us);  // on the bound: in le="0.0005"
  registry.observe_request(Outcome::Hit, 2ms);
  registry.observe_request(Outcome::Hit, 40s);
  std::string text = registry.render();
  auto hit = [&](std::string_view le) {
    return sample(
        text,
        fmt::format("quillmap_tile_request_duration_seconds_bucket{{outcome=\"hit\",le=\"{}\"}}",
                    le));
  };
  EXPECT_EQ(hit("0.0005"), "2");
  // Nothing lies between 0.0005 and 0.001, so the cumulative count stays at 2.
  EXPECT_EQ(hit("0.001"), "2");
  EXPECT_EQ(hit("0.0025"), "3");
  EXPECT_EQ(hit("30"), "3");
  // The +Inf bucket has to equal the _count series, here 4.
  EXPECT_EQ(hit("+Inf"), "4");
  EXPECT_EQ(sample(text, "quillmap_tile_request_duration_seconds_count{outcome=\"hit\"}"), "4");
  EXPECT_EQ(sample(text, "quillmap_tile_request_duration_seconds_sum{outcome=\"hit\"}"), "40.0028");
  EXPECT_EQ(sample(text, "quillmap_tile_request_duration_seconds_count{outcome=\"fetched\"}"), "0");
}

TEST(MetricsRegistry, TotalsComeFromTheSource) {
  metrics::Registry registry({"a", "b"}, 1073741824, 1);
  std::string before = registry.render();
  // sample() returns nothing for a missing line, which differs from a line with the value 0: a
  // layer whose totals are not known yet must not look empty.
  EXPECT_EQ(sample(before, "quillmap_cache_bytes{layer=\"a\"}"), std::nullopt);
  EXPECT_EQ(sample(before, "quillmap_cache_limit_bytes{layer=\"b\"}"), "1073741824");

  // Installing a source is enough: the next render asks it for the numbers, bytes first and tiles
  // second.
  registry.layer(0).set_totals_source([] { return metrics::LayerTotals{5000, 3}; });
  registry.layer(1).set_totals_source([] { return metrics::LayerTotals{123456789012, 42}; });
  std::string after = registry.render();
  EXPECT_EQ(sample(after, "quillmap_cache_bytes{layer=\"a\"}"), "5000");
  EXPECT_EQ(sample(after, "quillmap_cache_tiles{layer=\"a\"}"), "3");
  EXPECT_EQ(sample(after, "quillmap_cache_bytes{layer=\"b\"}"), "123456789012");
  EXPECT_EQ(sample(after, "quillmap_cache_tiles{layer=\"b\"}"), "42");
}

TEST(MetricsRegistry, RequestTimerCountsWhereTheHandlerSaid) {
  metrics::Registry registry({"base"}, 100, 1);
  { metrics::RequestTimer unnamed(&registry); }
  {
    // set() only records where to count. The count and the duration are written when the block
    // ends.
    metrics::RequestTimer timer(&registry);
    timer.set(&registry.layer(0), Outcome::Stale);
  }
  {
    metrics::RequestTimer off(nullptr);
    off.set(&registry.layer(0), Outcome::Hit);
  }
  // This one comes from the unnamed timer, which ended without being told a layer or an outcome.
  EXPECT_EQ(registry.unknown_layer().requests(Outcome::BadRequest), 1u);
  EXPECT_EQ(registry.layer(0).requests(Outcome::Stale), 1u);
  // Stays zero because the only timer told Hit was built without a registry.
  EXPECT_EQ(registry.layer(0).requests(Outcome::Hit), 0u);
  // The timer fed the histogram too: its last bucket holds the one stale request.
  EXPECT_EQ(registry.request_duration(Outcome::Stale).cumulative_counts().back(), 1u);
}

TEST(MetricsExposition, OddLayerNamesAreEscapedAndPromtoolAcceptsIt) {
  // Covers the three characters that must be escaped in a label value (quote, backslash and
  // newline) and a two-byte UTF-8 letter, which may stand as it is.
  metrics::Registry registry({"base", "quo\"te", "back\\slash", "line\nbreak", "caf\xc3\xa9"}, 0,
                             2);
  registry.layer(1).count_request(Outcome::Hit);
  registry.layer(1).set_totals_source([] { return metrics::LayerTotals{10, 1}; });
  // Carries its layer name with the backslash into the fetch series too, so escaping is checked
  // there as well as in the request series.
  registry.layer(2).count_fetch(Upstream::Fallback, FetchResult::RateLimited, 3, 6s);
  std::string text = registry.render();
  EXPECT_EQ(sample(text, "quillmap_tile_requests_total{layer=\"quo\\\"te\",outcome=\"hit\"}"), "1");
  EXPECT_EQ(sample(text,
                   "quillmap_upstream_fetches_total{layer=\"back\\\\slash\",upstream=\"fallback\","
                   "result=\"429\"}"),
            "1");
  EXPECT_EQ(
      sample(text,
             "quillmap_upstream_attempts_total{layer=\"back\\\\slash\",upstream=\"fallback\"}"),
      "3");
  // The newline in the name must come out as a backslash and an n; a raw one would split the
  // sample line in two.
  EXPECT_NE(text.find("layer=\"line\\nbreak\""), std::string::npos);
  for (const char* process : {"process_cpu_seconds_total ", "process_resident_memory_bytes ",
                              "process_open_fds ", "process_start_time_seconds "}) {
    EXPECT_NE(text.find(std::string("\n") + process), std::string::npos) << process;
  }
  // A skip ends the test here, but the expectations above have already run, so only the outside
  // check is lost.
  if (!promtool_installed())
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  auto [status, output] = promtool_check(text);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
}

class FetchCounting : public ::testing::Test {
 protected:
  test::FakeUpstream upstream_;
  std::shared_ptr<HttpClient> client_ = *HttpClient::create();
  test::LogCapture logs_;
};

// Each case makes one fetch call against its own path and its own registry. However many attempts
// the call needs, it must add one fetch, under the result of its last attempt.
TEST_F(FetchCounting, EachFetchCountsOnceWithItsLastAttempt) {
  struct Case {
    std::vector<Answer> script;
    FetchResult result;
    std::uint64_t attempts;
  };
  // The attempts show what is retried. A 429 is, up to three attempts: followed by a good answer
  // it ends as Ok after 2, on its own as RateLimited after 3. A dropped connection also takes 3. A
  // 404, a 500 and a body cut off midway end after 1, the last of them still as NoResponse.
  const Case cases[] = {
      {{Answer::ok("png")}, FetchResult::Ok, 1},
      {{Answer::status_only(404)}, FetchResult::NotFound, 1},
      {{Answer::status_only(429), Answer::ok("png")}, FetchResult::Ok, 2},
      {{Answer::status_only(429)}, FetchResult::RateLimited, 3},
      {{Answer::status_only(500)}, FetchResult::OtherStatus, 1},
      {{Answer::of(Answer::Kind::Drop)}, FetchResult::NoResponse, 3},
      {{Answer::of(Answer::Kind::CutMidBody)}, FetchResult::NoResponse, 1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // A fresh registry per case lets the checks compare with 1 and 0 instead of differences.
    metrics::Registry registry({"base"}, 0, 1);
    metrics::LayerSeries& series = registry.layer(0);
    // The doubled braces leave {z}, {x} and {y} in the URL template. For case 2 the template is
    // /case2/{z}/{x}/{y}, and tile 1, 0, 0 turns it into the scripted path /case2/1/0/0.
    std::string path = fmt::format("/case{}/{{z}}/{{x}}/{{y}}", i);
    upstream_.script(fmt::format("/case{}/1/0/0", i), c.script);
    test::run_coro(fetch_upstream(*client_, upstream_.url(path), 1, 0, 0, "ua", 1ms, &series,
                                  Upstream::Fallback));
    // Walks through all results, so a fetch counted twice under different results is caught, as is
    // one counted for the primary upstream.
    for (std::size_t r = 0; r < metrics::kFetchResults; ++r) {
      auto result = static_cast<FetchResult>(r);
      EXPECT_EQ(series.fetches(Upstream::Fallback, result), result == c.result ? 1u : 0u)
          << "case " << i << " result " << r;
      EXPECT_EQ(series.fetches(Upstream::Primary, result), 0u) << "case " << i;
    }
    EXPECT_EQ(series.attempts(Upstream::Fallback), c.attempts) << "case " << i;
    // The duration is observed once per fetch, not per attempt: a case with three attempts also
    // gives 1.
    EXPECT_EQ(series.fetch_duration(Upstream::Fallback).cumulative_counts().back(), 1u)
        << "case " << i;
  }
}

// The built binary with a metrics listener, in front of a fake upstream, over a
// cache prepared with a stale tile, a fresh one whose access time cannot be
// updated, and rows that cannot be inserted.
class MetricsService : public ::testing::Test {
 protected:
  // The order matters: rows first, then the triggers that would refuse them, then files, upstream
  // answers and config. The service starts last, so it finds everything in place.
  void SetUp() override {
    const auto layer_dir = dir_.path() / "cache" / "base";
    auto db = open_db((layer_dir / "meta.db").string());
    ASSERT_TRUE(db) << db.error().message;
    // The last two arguments are the fetch time and the size. Time 1 is just after the epoch and
    // therefore long expired; 5 and 6 are the lengths of the two files written below.
    ASSERT_TRUE(write_tile_row(*db, 1, 0, 0, 1, 5));           // stale
    ASSERT_TRUE(write_tile_row(*db, 1, 1, 0, unix_now(), 6));  // fresh
    // The access times are set before no_touch exists, since that trigger aborts each update of
    // the table. From then on both updates and inserts fail, while reads still work.
    ASSERT_TRUE(db->execute_batch(
        "UPDATE tiles SET last_accessed_at = 1;"
        "CREATE TRIGGER no_touch BEFORE UPDATE ON tiles BEGIN SELECT RAISE(ABORT, 'no'); END;"
        "CREATE TRIGGER no_store BEFORE INSERT ON tiles BEGIN SELECT RAISE(ABORT, 'no'); END;"));
    test::write_file(layer_dir / "1" / "0" / "0.png", "stale");
    test::write_file(layer_dir / "1" / "1" / "0.png", "fresh!");

    // Paths without a script get 404, which gives the "not found" case its answer.
    upstream_.set_default(Answer::status_only(404));
    // The same 503 leads to two outcomes: tile 1/0/0 has an old copy to fall back on and is served
    // stale, tile 2/2/0 has none and is unavailable.
    upstream_.script("/1/0/0.png", {Answer::status_only(503)});
    upstream_.script("/2/0/0.png", {Answer::ok("fetched")});
    upstream_.script("/2/2/0.png", {Answer::status_only(503)});
    port_ = test::free_port();
    metrics_port_ = test::free_port();
    // In TOML a key after a table header belongs to that table, so this top-level key goes before
    // the rest of the config.
    std::string config =
        fmt::format("metrics_bind_addr = \"127.0.0.1:{}\"\n", metrics_port_) +
        test::make_config(fmt::format("127.0.0.1:{}", port_), dir_.path() / "cache",
                          {{"base", upstream_.url("/{z}/{x}/{y}.png"), std::nullopt}});
    test::write_file(dir_.path() / "config.toml", config);
    service_.emplace(std::vector<std::string>{"-c", "config.toml"}, dir_.path());
    // Requests sent before the listener is up would be refused. If the line does not appear, both
    // output streams are printed to show why.
    ASSERT_TRUE(service_->wait_for_output(fmt::format("Metrics on 127.0.0.1:{}", metrics_port_)))
        << service_->out() << service_->err();
  }

  test::TempDir dir_;
  test::FakeUpstream upstream_;
  std::uint16_t port_ = 0;
  std::uint16_t metrics_port_ = 0;
  // Declared last and so destroyed first: the process ends while its directory and its upstream
  // still exist. It is optional because its config is only complete at the end of SetUp.
  std::optional<test::ServiceProcess> service_;
};

TEST_F(MetricsService, EveryOutcomeIsCountedAndTheExpositionIsValid) {
  // At zoom 1 x may be 0 or 1, so 2 is out of range. In the last row both layer and z are wrong,
  // and the bad number decides: 400, not 404.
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
  for (const auto& [target, status] : requests) {
    EXPECT_EQ(test::http_request(port_, "GET", target).status, status) << target;
  }
  {
    // Removes the table behind the running service to force a database error. The timeout waits up
    // to 5 seconds for a lock held by the service, and the block closes this connection before the
    // next request.
    auto db = sqlite::Connection::open((dir_.path() / "cache" / "base" / "meta.db").string(),
                                       SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    db->busy_timeout(5000);
    ASSERT_TRUE(db->execute_batch("DROP TABLE tiles"));
  }
  EXPECT_EQ(test::http_request(port_, "GET", "/tiles/base/3/0/0.png").status, 500u);

  // Scraped after the last tile request, because the exact counts below cover all ten of them.
  test::HttpResult scrape = test::http_request(metrics_port_, "GET", "/metrics");
  ASSERT_EQ(scrape.status, 200u);
  EXPECT_EQ(scrape.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  // The metrics listener does not serve tiles, not even one that the tile port just answered with
  // 200.
  EXPECT_EQ(test::http_request(metrics_port_, "GET", "/tiles/base/1/1/0.png").status, 404u);
  const std::string& text = scrape.body;
  auto requests_of = [&](std::string_view layer, std::string_view outcome) {
    return sample(text, fmt::format("quillmap_tile_requests_total{{layer=\"{}\",outcome=\"{}\"}}",
                                    layer, outcome));
  };
  EXPECT_EQ(requests_of("base", "hit"), "1");
  EXPECT_EQ(requests_of("base", "stale"), "1");
  EXPECT_EQ(requests_of("base", "fetched"), "1");
  EXPECT_EQ(requests_of("base", "not_found"), "1");
  EXPECT_EQ(requests_of("base", "unavailable"), "1");
  EXPECT_EQ(requests_of("base", "bad_request"), "2");
  EXPECT_EQ(requests_of("base", "db_error"), "1");
  // A name that is not configured is not used as a label; such requests share the empty layer, so
  // clients cannot create new series.
  EXPECT_EQ(requests_of("", "unknown_layer"), "1");
  EXPECT_EQ(requests_of("", "bad_request"), "1");
  // The durations have no layer label: two bad requests for base and one for the unknown layer add
  // up to 3.
  EXPECT_EQ(sample(text, "quillmap_tile_request_duration_seconds_count{outcome=\"bad_request\"}"),
            "3");
  auto fetches = [&](std::string_view result) {
    return sample(text, fmt::format("quillmap_upstream_fetches_total{{layer=\"base\",upstream="
                                    "\"primary\",result=\"{}\"}}",
                                    result));
  };
  EXPECT_EQ(fetches("200"), "1");
  // Still 1, although 3/0/0 would also have got a 404: its database error ended the request before
  // any fetch.
  EXPECT_EQ(fetches("404"), "1");
  // The two 503 answers, one behind the stale tile and one behind the unavailable one.
  EXPECT_EQ(fetches("other_status"), "2");
  // Four fetches with one attempt each: one 200, one 404 and two 503. A 503 is not retried.
  EXPECT_EQ(sample(text, "quillmap_upstream_attempts_total{layer=\"base\",upstream=\"primary\"}"),
            "4");
  // The fetched tile was delivered with 200 although its row was refused; only this counter shows
  // the failure.
  EXPECT_EQ(sample(text, "quillmap_store_failures_total{layer=\"base\"}"), "1");
  EXPECT_EQ(sample(text, "quillmap_access_update_failures_total{layer=\"base\"}"), "1");
  // 5 + 6 bytes from the two prepared rows. The fetched tile is not included because its row was
  // not stored, and dropping the table did not change the figure.
  EXPECT_EQ(sample(text, "quillmap_cache_bytes{layer=\"base\"}"), "11");  // counted after start-up
  EXPECT_EQ(sample(text, "quillmap_cache_tiles{layer=\"base\"}"), "2");
  EXPECT_EQ(sample(text, "quillmap_cache_limit_bytes{layer=\"base\"}"), "1073741824");
  // Only presence is checked, as the values depend on the moment of the scrape.
  EXPECT_TRUE(sample(text, "quillmap_open_connections"));
  EXPECT_TRUE(sample(text, "process_open_fds"));

  if (!promtool_installed())
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  auto [status, output] = promtool_check(text);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
}

// The tile address in this config is valid, so the start can only fail on the metrics key, and the
// message has to name it.
TEST(MetricsStartup, AnUnusableAddressNamesTheKey) {
  test::TempDir dir;
  test::FakeUpstream upstream;
  std::string config =
      "metrics_bind_addr = \"no-port-here\"\n" +
      test::make_config(fmt::format("127.0.0.1:{}", test::free_port()), dir.path() / "cache",
                        {{"base", upstream.url("/{z}/{x}/{y}.png"), std::nullopt}});
  test::write_file(dir.path() / "config.toml", config);
  test::ProcessResult r = test::run_quillmap({"-c", "config.toml"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: metrics_bind_addr: invalid socket address\n");
  // The bad key has to stop the start before the service announces that it is listening.
  EXPECT_EQ(r.out.find("Listening on"), std::string::npos);
}

}  // namespace
}  // namespace quillmap
