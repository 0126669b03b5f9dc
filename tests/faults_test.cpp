// Upstream faults under concurrent load: cached tiles keep being served (stale
// copies when the row is stale), uncached ones fail cleanly, and /health keeps
// answering at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "support.hpp"

namespace quillmap::test {
namespace {

struct Scenario {
  const char* name;
  Answer answer;       // what the upstream does to every request
  bool upstream_down;  // no upstream listening at all
};

class UpstreamFaultTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(UpstreamFaultTest, CachedTilesStillServedAndHealthAnswers) {
  const Scenario& scenario = GetParam();
  TempDir dir;
  FakeUpstream upstream;
  // The first request for this tile gets the good body, later ones get the fault. Other paths fall
  // to the default answer, which is the fault from the start.
  upstream.script("/5/1/1.png", {Answer::ok("cached-tile"), scenario.answer});
  upstream.set_default(scenario.answer);
  {
    // The primer lives in its own scope, so it is gone before the second service opens the same
    // cache directory.
    InProcessService primer(
        test_config(dir.path() / "cache", {{"base", upstream.url("/{z}/{x}/{y}.png"), {}}}, 1));
    ASSERT_EQ(primer.get("/tiles/base/5/1/1.png").body, "cached-tile");
    primer.layer("base").db->locked([](sqlite::Connection& c) {
      return c.execute_batch("UPDATE tiles SET fetched_at = fetched_at - 200000");  // make it stale
    });
  }
  // For the "down" case the second service points at a port where no listener is expected, so the
  // fake upstream and its answer play no part.
  const std::string url = scenario.upstream_down ? "http://127.0.0.1:1/{z}/{x}/{y}.png"
                                                 : upstream.url("/{z}/{x}/{y}.png");
  // The 500 ms client time-out is what ends the hanging and dripping answers.
  InProcessService service(test_config(dir.path() / "cache", {{"base", url, {}}}, 1),
                           HttpClientOptions{std::chrono::milliseconds(500)});

  std::atomic<int> stale_ok = 0, uncached_failed = 0, wrong = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 6; ++i) {
        // i = 0 and i = 3 ask for the cached tile, the other four for an uncached one. With 16
        // clients that makes 32 stale answers and 64 failures.
        bool cached = (i % 3) == 0;
        // Each client has its own uncached tile, y being its number, and asks for it four times.
        auto r = service.get(cached ? "/tiles/base/5/1/1.png"
                                    : "/tiles/base/5/2/" + std::to_string(c) + ".png");
        if (cached && r.status == 200 && r.body == "cached-tile")
          ++stale_ok;
        else if (!cached && r.status != 200)
          ++uncached_failed;
        else
          ++wrong;
      }
    });
  }
  // Gives the clients time to have requests waiting on the upstream, so that /health is measured
  // under load.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(service.get("/health").status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
      << scenario.name;
  // The counters are final only after the joins.
  for (auto& t : clients) t.join();

  EXPECT_EQ(stale_ok, 16 * 2) << scenario.name;
  EXPECT_EQ(uncached_failed, 16 * 4) << scenario.name;
  EXPECT_EQ(wrong, 0) << scenario.name;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UpstreamFaultTest,
    ::testing::Values(Scenario{"black hole", Answer::of(Answer::Kind::Hang), false},
                      Scenario{"reset mid-body", Answer::of(Answer::Kind::CutMidBody), false},
                      Scenario{"slow drip", Answer::of(Answer::Kind::Drip), false},
                      Scenario{"rate limited", Answer::status_only(429), false},
                      Scenario{"server error", Answer::status_only(503), false},
                      Scenario{"down", Answer::status_only(503), true}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "reset mid-body" becomes
      // "reset_mid_body".
      std::string name = info.param.name;
      std::ranges::replace(name, ' ', '_');
      std::ranges::replace(name, '-', '_');
      return name;
    });

}  // namespace
}  // namespace quillmap::test
