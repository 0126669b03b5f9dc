// Crash consistency: the real binary is killed with SIGKILL in the middle of a
// storm of cache misses, restarted on the same cache directory, and the cache is
// checked after every round. QUILLMAP_CRASH_ROUNDS sets the number of rounds
// (3 by default; the long runs in docs/reliability.md run 50).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "support/cache_audit.hpp"
#include "support/fake_upstream.hpp"
#include "support/loopback_http.hpp"
#include "support/service_process.hpp"
#include "support/temp_files.hpp"

namespace quillmap::test {
namespace {

constexpr int kTiles = 2000;

// The upstream's bytes for tile x: sizes from 1 to about 30 KB, content tied to x.
std::string tile_bytes(int x) {
  std::size_t size = 1000 + static_cast<std::size_t>(x * 7919 % 29000);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((x * 31 + i * 7) & 0xFF);
  return bytes;
}

int crash_rounds() {
  const char* env = std::getenv("QUILLMAP_CRASH_ROUNDS");
  return env != nullptr ? std::max(1, std::atoi(env)) : 3;
}

TEST(CrashConsistency, KilledDuringAStormOfMissesRestartsConsistent) {
  TempDir dir;
  FakeUpstream upstream;
  for (int x = 0; x < kTiles; ++x)
    upstream.script("/12/" + std::to_string(x) + "/5.png", {Answer::ok(tile_bytes(x))});
  const std::uint16_t port = free_port();
  write_file(dir.path() / "config.toml",
             make_config("127.0.0.1:" + std::to_string(port), dir.path() / "cache",
                         {{"base", upstream.url("/{z}/{x}/{y}.png"), {}}}, 100, 7, 3600));
  std::mt19937 rng(12345);
  const std::filesystem::path layer_dir = dir.path() / "cache" / "base";
  std::size_t rows_checked = 0;
  std::size_t temporaries = 0;

  for (int round = 0; round < crash_rounds(); ++round) {
    ServiceProcess service({}, dir.path());
    ASSERT_TRUE(service.wait_for_output("Listening on"))
        << "round " << round << ": " << service.err();
    std::atomic<bool> stop = false;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, seed = rng()] {
        std::mt19937 local(seed);
        while (!stop) {
          int x = static_cast<int>(local() % kTiles);
          try {
            auto r = http_request(port, "GET", "/tiles/base/12/" + std::to_string(x) + "/5.png");
            if (r.status == 200) {
              EXPECT_EQ(r.body, tile_bytes(x)) << "served bytes of tile " << x;
            }
          } catch (const std::exception&) {
            // the service was killed under this request
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
    service.kill_now();
    stop = true;
    for (auto& t : clients) t.join();

    CacheAudit audit = audit_layer(layer_dir, [](std::uint8_t, std::uint32_t x, std::uint32_t) {
      return tile_bytes(static_cast<int>(x));
    });
    EXPECT_EQ(audit.problems, std::vector<std::string>{}) << "round " << round;
    rows_checked += audit.rows;
    temporaries = audit.temporary_files;
  }
  EXPECT_GT(rows_checked, 0u);
  std::printf("crash rounds: %d, rows checked: %zu, temporary files left behind: %zu\n",
              crash_rounds(), rows_checked, temporaries);
}

}  // namespace
}  // namespace quillmap::test
