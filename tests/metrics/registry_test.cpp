// The metrics registry and its exposition (checked with promtool where installed).
#include "metrics/registry.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "metrics/exposition.hpp"
#include "runtime/io_threads.hpp"
#include "support/promtool.hpp"

namespace quillmap {
namespace {

using namespace std::chrono_literals;
using metrics::FetchResult;
using metrics::Outcome;
using metrics::Upstream;

using test::promtool_check;
using test::promtool_installed;
using test::sample;

// Six jobs hammer one counter: four posted across the two pool contexts and two on plain threads.
// Shards must lose no increment, whether a thread has its own or shares one.
TEST(MetricsRegistry, CountsFromEveryThreadAddUp) {
  metrics::Registry registry({"base"}, 100, 2);
  metrics::LayerSeries& series = registry.layer(0);
  IoThreads threads(2);
  constexpr int kPerJob = 20000;
  // Must equal the posted jobs plus the plain threads, 4 + 2. The job that brings it to zero stops
  // the pool: with a higher number run() would not be told to stop, with a lower one it could end
  // before the posted jobs have counted.
  std::atomic<int> jobs_left = 6;
  for (int job = 0; job < 4; ++job) {
    boost::asio::post(threads.context(job % 2), [&] {
      for (int i = 0; i < kPerJob; ++i) series.count_request(Outcome::Hit);
      if (--jobs_left == 0) threads.stop();
    });
  }
  std::vector<std::thread> others;  // threads outside IoThreads share one shard
  for (int t = 0; t < 2; ++t) {
    others.emplace_back([&] {
      for (int i = 0; i < kPerJob; ++i) series.count_request(Outcome::Hit);
      if (--jobs_left == 0) threads.stop();
    });
  }
  threads.run();
  for (auto& t : others) t.join();
  EXPECT_EQ(series.requests(Outcome::Hit), 6u * kPerJob);
  EXPECT_EQ(series.requests(Outcome::Fetched), 0u);
}

TEST(MetricsRegistry, HistogramBucketsAreCumulativeWithSumAndCount) {
  metrics::Registry registry({"base"}, 100, 1);
  // 300us and 500us fall under 0.0005 and 2ms under 0.0025, while 40s is beyond the 30 s bound and
  // shows only in +Inf.
  registry.observe_request(Outcome::Hit, 300us);
  registry.observe_request(Outcome::Hit, 500us);  // on the bound: in le="0.0005"
  registry.observe_request(Outcome::Hit, 2ms);
  registry.observe_request(Outcome::Hit, 40s);
  std::string text = exposition(registry);
  // The doubled braces are fmt's escape for literal ones. Values are compared as text, so their
  // formatting is checked too.
  auto hit = [&](std::string_view le) {
    return sample(
        text,
        fmt::format("quillmap_tile_request_duration_seconds_bucket{{outcome=\"hit\",le=\"{}\"}}",
                    le));
  };
  EXPECT_EQ(hit("0.0005"), "2");
  EXPECT_EQ(hit("0.001"), "2");
  EXPECT_EQ(hit("0.0025"), "3");
  EXPECT_EQ(hit("30"), "3");
  EXPECT_EQ(hit("+Inf"), "4");
  EXPECT_EQ(sample(text, "quillmap_tile_request_duration_seconds_count{outcome=\"hit\"}"), "4");
  // 0.0003 + 0.0005 + 0.002 + 40 seconds.
  EXPECT_EQ(sample(text, "quillmap_tile_request_duration_seconds_sum{outcome=\"hit\"}"), "40.0028");
  EXPECT_EQ(sample(text, "quillmap_tile_request_duration_seconds_count{outcome=\"fetched\"}"), "0");
}

TEST(MetricsRegistry, TotalsComeFromTheSource) {
  metrics::Registry registry({"a", "b"}, 1073741824, 1);
  std::string before = exposition(registry);
  // Without a totals source a layer has no cache_bytes sample at all, rather than a zero; the
  // limit comes from the constructor and is there at once.
  EXPECT_EQ(sample(before, "quillmap_cache_bytes{layer=\"a\"}"), std::nullopt);
  EXPECT_EQ(sample(before, "quillmap_cache_limit_bytes{layer=\"b\"}"), "1073741824");

  registry.layer(0).set_totals_source([] { return LayerTotals{5000, 3}; });
  // Too large for 32 bits, so a narrowed or rounded total would show in the text.
  registry.layer(1).set_totals_source([] { return LayerTotals{123456789012, 42}; });
  std::string after = exposition(registry);
  EXPECT_EQ(sample(after, "quillmap_cache_bytes{layer=\"a\"}"), "5000");
  EXPECT_EQ(sample(after, "quillmap_cache_tiles{layer=\"a\"}"), "3");
  EXPECT_EQ(sample(after, "quillmap_cache_bytes{layer=\"b\"}"), "123456789012");
  EXPECT_EQ(sample(after, "quillmap_cache_tiles{layer=\"b\"}"), "42");
}

// A timer counts when it is destroyed, hence a block around each. One that was never given a layer
// counts as BadRequest on the unknown layer.
TEST(MetricsRegistry, RequestTimerCountsWhereTheHandlerSaid) {
  metrics::Registry registry({"base"}, 100, 1);
  { metrics::RequestTimer unnamed(&registry); }
  {
    metrics::RequestTimer timer(&registry);
    timer.set(&registry.layer(0), Outcome::Stale);
  }
  {
    // Without a registry the timer counts nothing, even though set() names a real layer: its Hit
    // count stays 0 below.
    metrics::RequestTimer off(nullptr);
    off.set(&registry.layer(0), Outcome::Hit);
  }
  EXPECT_EQ(registry.unknown_layer().requests(Outcome::BadRequest), 1u);
  EXPECT_EQ(registry.layer(0).requests(Outcome::Stale), 1u);
  EXPECT_EQ(registry.layer(0).requests(Outcome::Hit), 0u);
  EXPECT_EQ(registry.request_duration(Outcome::Stale).cumulative_counts().back(), 1u);
}

TEST(MetricsExposition, OddLayerNamesAreEscapedAndPromtoolAcceptsIt) {
  metrics::Registry registry({"base", "quo\"te", "back\\slash", "line\nbreak", "caf\xc3\xa9"}, 0,
                             2);
  registry.layer(1).count_request(Outcome::Hit);
  registry.layer(1).set_totals_source([] { return LayerTotals{10, 1}; });
  // One fetch that took three attempts: the fetches counter rises by 1 and the attempts counter by
  // 3.
  registry.layer(2).count_fetch(Upstream::Fallback, FetchResult::RateLimited, 3, 6s);
  registry.layer(0).count_not_modified();
  std::string text = exposition(registry);
  EXPECT_EQ(sample(text, "quillmap_not_modified_total{layer=\"base\"}"), "1");
  EXPECT_EQ(sample(text, "quillmap_not_modified_total{layer=\"quo\\\"te\"}"), "0");
  EXPECT_EQ(sample(text, "quillmap_tile_requests_total{layer=\"quo\\\"te\",outcome=\"hit\"}"), "1");
  EXPECT_EQ(sample(text,
                   "quillmap_upstream_fetches_total{layer=\"back\\\\slash\",upstream=\"fallback\","
                   "result=\"429\"}"),
            "1");
  EXPECT_EQ(
      sample(text,
             "quillmap_upstream_attempts_total{layer=\"back\\\\slash\",upstream=\"fallback\"}"),
      "3");
  // The newline must appear as a backslash and an n; a real one would split the sample over two
  // lines.
  EXPECT_NE(text.find("layer=\"line\\nbreak\""), std::string::npos);
  for (const char* process : {"process_cpu_seconds_total ", "process_resident_memory_bytes ",
                              "process_open_fds ", "process_start_time_seconds "}) {
    // The leading newline ties the name to the start of a line, so a HELP or TYPE comment naming
    // the metric does not match.
    EXPECT_NE(text.find(std::string("\n") + process), std::string::npos) << process;
  }
  // Comes last because GTEST_SKIP returns from the test: the checks above run with or without
  // promtool.
  if (!promtool_installed())
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  auto [status, output] = promtool_check(text);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace quillmap
