// Many things at once on one layer: requests while eviction runs, and stores of
// one tile racing each other. Also run under ThreadSanitizer by scripts/test.sh.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/fake_upstream.hpp"
#include "support/in_process_service.hpp"
#include "support/temp_files.hpp"
#include "tiles/app_state.hpp"

namespace quillmap::test {
namespace {

// Six clients make 60 requests each over 40 tiles, 80,000 bytes in all against a limit of about
// 10,000. Tiles are therefore evicted and fetched again while other clients ask for them.
TEST(Concurrency, RequestsOnOneLayerWhileEvictionRuns) {
  TempDir dir;
  FakeUpstream upstream;
  upstream.set_default(Answer::ok(std::string(2000, 't')));
  Config config =
      test_config(dir.path() / "cache", {{"base", upstream.url("/{z}/{x}/{y}.png"), {}}});
  config.max_cache_size_gb = 0.00001;  // about five tiles: eviction always has work
  InProcessService service(config);
  service.start_eviction(0);

  std::atomic<int> ok = 0, other = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 60; ++i) {
        // Clients start seven tiles apart and wrap at 40, so they overlap without moving in step:
        // client 5 at i = 10 asks for tile 45 % 40 = 5.
        int tile = (c * 7 + i) % 40;
        auto r = service.get("/tiles/base/6/" + std::to_string(tile) + "/1.png");
        (r.status == 200 && r.body.size() == 2000 ? ok : other)++;
      }
    });
  }
  for (auto& t : clients) t.join();
  // A tile removed in the middle of an answer would show up as an error status or a short body,
  // and both count as other.
  EXPECT_EQ(ok, 360);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(service.get("/health").status, 200u);
}

TEST(Concurrency, RacingStoresOfOneTileLeaveAWholeFileAndOneRow) {
  TempDir dir;
  boost::asio::thread_pool blocking(4);
  auto config =
      std::make_shared<const Config>(test_config(dir.path() / "cache", {{"base", "u", {}}}));
  auto state = AppState::create(config, nullptr, blocking.get_executor());
  ASSERT_TRUE(state);
  const LayerState& layer = *state->layers->at("base");

  // Versions differ in both length and letter, from 1000 times 'a' to 15955 times 'p', so a file
  // mixing two stores equals none of them.
  std::vector<std::string> versions;
  for (int i = 0; i < 16; ++i)
    versions.push_back(std::string(1000 + 997 * i, static_cast<char>('a' + i)));
  boost::asio::io_context ioc;
  std::atomic<int> stored = 0;
  // Nothing runs until a thread calls run(), so all 16 stores are queued before the first one
  // starts. run() returns once no work is left, so joining the threads means every store has
  // finished.
  for (const std::string& v : versions) {
    boost::asio::co_spawn(ioc, layer.store_tile(3, 2, 1, make_bytes(v)),
                          [&](std::exception_ptr, Result<void> r) {
                            if (r) ++stored;
                          });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(stored, 16);
  std::string content = read_file(layer.layout.tile_file(3, 2, 1));
  EXPECT_NE(std::ranges::find(versions, content), versions.end());
  // The limit of 100 is well above the one row expected, so extra rows would be seen and not cut
  // off.
  auto rows = layer.db->locked([](sqlite::Connection& c) { return list_lru_candidates(c, 100); });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(std::ranges::any_of(versions, [&](const std::string& v) {
    return static_cast<std::int64_t>(v.size()) == (*rows)[0].file_size;
  }));
  // The tile must be alone in its directory: a temporary file left behind by a losing store would
  // raise the count.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(
           std::filesystem::path(layer.layout.tile_file(3, 2, 1)).parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace quillmap::test
