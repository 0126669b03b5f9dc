/*
 * Runs single tile fetches against a scripted fake upstream and checks what they add to a layer's
 * metrics. Each case scripts the answers for its own path, runs one fetch to its end and then
 * reads the counters: one result per fetch, taken from the last attempt, with the attempts counted
 * separately.
 */
#include "metrics/registry.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_upstream.hpp"
#include "support/log_capture.hpp"
#include "support/run_coro.hpp"
#include "tiles/upstream.hpp"

namespace quillmap {
namespace {

using namespace std::chrono_literals;
using metrics::FetchResult;
using metrics::Outcome;
using metrics::Upstream;
using test::Answer;

class FetchCounting : public ::testing::Test {
 protected:
  test::FakeUpstream upstream_;
  std::shared_ptr<HttpClient> client_ = *HttpClient::create();
  test::LogCapture logs_;
};

TEST_F(FetchCounting, EachFetchCountsOnceWithItsLastAttempt) {
  struct Case {
    std::vector<Answer> script;
    FetchResult result;
    std::uint64_t attempts;
  };
  // A 429 or a dropped connection is tried up to three times, while a 500 or a body cut short ends
  // the fetch at once. A lone scripted answer serves every retry, so one 429 is enough for three
  // attempts.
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
    // A new registry for each case, so the counts below start at zero.
    metrics::Registry registry({"base"}, 0, 1);
    metrics::LayerSeries& series = registry.layer(0);
    // Doubled braces come out single: case 3 gives /case3/{z}/{x}/{y}, which the fetch fills in as
    // the scripted /case3/1/0/0.
    std::string path = fmt::format("/case{}/{{z}}/{{x}}/{{y}}", i);
    upstream_.script(fmt::format("/case{}/1/0/0", i), c.script);
    test::run_coro(fetch_upstream(*client_, upstream_.url(path), 1, 0, 0, "ua", 1ms, &series,
                                  Upstream::Fallback));
    // Checking every result also catches an attempt counted on its own: in case 2 the first 429
    // must leave RateLimited at 0.
    for (std::size_t r = 0; r < metrics::kFetchResults; ++r) {
      auto result = static_cast<FetchResult>(r);
      EXPECT_EQ(series.fetches(Upstream::Fallback, result), result == c.result ? 1u : 0u)
          << "case " << i << " result " << r;
      EXPECT_EQ(series.fetches(Upstream::Primary, result), 0u) << "case " << i;
    }
    EXPECT_EQ(series.attempts(Upstream::Fallback), c.attempts) << "case " << i;
    // The last cumulative count is the total of observations: one duration per fetch, even after
    // three attempts.
    EXPECT_EQ(series.fetch_duration(Upstream::Fallback).cumulative_counts().back(), 1u)
        << "case " << i;
  }
}

// The built binary with a metrics listener, in front of a fake upstream, over a
// cache prepared with a stale tile, a fresh one whose access time cannot be
// updated, and rows that cannot be inserted.

}  // namespace
}  // namespace quillmap
