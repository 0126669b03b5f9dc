// revalidate_upstream against a real nginx serving tile files, which sends
// ETag and Last-Modified and answers conditional requests by itself: a stale
// tile comes back 304 and keeps its file, a changed one comes back 200 and is
// stored. Skipped, saying so, where nginx is not installed.
#include <sys/time.h>

#include <atomic>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/in_process_service.hpp"
#include "support/nginx_origin.hpp"
#include "support/temp_files.hpp"

namespace quillmap::test {
namespace {

constexpr std::int64_t kDay = 86400;

class UpstreamRevalidation : public ::testing::Test {
 protected:
  void SetUp() override {
    write_tile("tile-v1");
    auto origin = NginxOrigin::start(dir_.path() / "origin", dir_.path() / "nginx");
    if (!origin) GTEST_SKIP() << origin.error();
    origin_ = std::move(*origin);
    Config config = test_config(dir_.path() / "cache",
                                {{"base", origin_->url("/{z}/{x}/{y}.png"), std::nullopt}}, 1);
    config.revalidate_upstream = true;
    config.admin_bind_addr = "127.0.0.1:0";
    service_.emplace(std::move(config));
    service_->layer("base").clock = [this] { return now_.load(); };
  }

  // The tile as the origin serves it, with a modification time of its own.
  void write_tile(const std::string& bytes) {
    std::filesystem::path file = dir_.path() / "origin" / "6" / "1" / "1.png";
    std::filesystem::create_directories(file.parent_path());
    write_file(file, bytes);
    const timeval times[2] = {{1'700'000'000 + ++generation_, 0}, {1'700'000'000 + generation_, 0}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
  }

  LayerState& layer() { return service_->layer("base"); }
  std::string get() {
    HttpResult answer = service_->get("/tiles/base/6/1/1.png");
    EXPECT_EQ(answer.status, 200u);
    return answer.body;
  }
  TileMeta row() { return committed_row(layer(), 6, 1, 1).value(); }
  TileValidators kept() { return stored_validators(layer(), 6, 1, 1).value_or(TileValidators{}); }
  // The cached file: a store's rename changes its identity.
  std::pair<ino_t, std::int64_t> identity() {
    return file_identity(layer().layout.tile_file(6, 1, 1));
  }

  TempDir dir_;
  std::unique_ptr<NginxOrigin> origin_;
  std::optional<InProcessService> service_;
  std::atomic<std::int64_t> now_ = 1'000'000;
  int generation_ = 0;
};

TEST_F(UpstreamRevalidation, AStaleTileComesBack304AndAChangedOne200) {
  EXPECT_EQ(get(), "tile-v1");
  auto seen = origin_->requests(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, 200u);
  EXPECT_EQ(seen[0].if_none_match, "");
  const TileValidators first = kept();
  EXPECT_FALSE(first.etag.empty());           // nginx's, e.g. "6553f101-7"
  EXPECT_FALSE(first.last_modified.empty());  // "Tue, 14 Nov 2023 22:13:21 GMT"
  const auto stored = identity();

  // An expire from the admin listener (fetched_at = 0) keeps the validators.
  now_ += 100;
  ASSERT_EQ(service_->admin_post("/layers/base/expire", "6/1/1\n").status, 200u);
  EXPECT_EQ(row().fetched_at, 0);
  EXPECT_EQ(get(), "tile-v1");
  seen = origin_->requests(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].status, 304u);
  EXPECT_EQ(seen[1].if_none_match, first.etag);
  EXPECT_EQ(seen[1].if_modified_since, first.last_modified);
  EXPECT_EQ(identity(), stored);  // no file written
  EXPECT_EQ(row().fetched_at, now_);
  EXPECT_EQ(row().last_accessed_at, now_);
  EXPECT_EQ(get(), "tile-v1");  // fresh again: a hit
  EXPECT_EQ(origin_->requests(2).size(), 2u);

  // Stale by age, the same again.
  now_ += 2 * kDay;
  EXPECT_EQ(get(), "tile-v1");
  seen = origin_->requests(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].status, 304u);
  EXPECT_EQ(identity(), stored);
  EXPECT_EQ(row().fetched_at, now_);

  // Changed at the origin: a 200, stored with the origin's new validators.
  write_tile("tile-v2, longer");
  now_ += 2 * kDay;
  EXPECT_EQ(get(), "tile-v2, longer");
  seen = origin_->requests(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].status, 200u);
  EXPECT_EQ(seen[3].if_none_match, first.etag);
  EXPECT_NE(identity(), stored);
  EXPECT_EQ(read_file(layer().layout.tile_file(6, 1, 1)), "tile-v2, longer");
  EXPECT_EQ(row().file_size, 15);
  EXPECT_EQ(row().fetched_at, now_);
  const TileValidators second = kept();
  EXPECT_NE(second.etag, first.etag);
  EXPECT_NE(second.last_modified, first.last_modified);

  now_ += 2 * kDay;
  EXPECT_EQ(get(), "tile-v2, longer");
  seen = origin_->requests(5);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].status, 304u);
  EXPECT_EQ(seen[4].if_none_match, second.etag);
}

}  // namespace
}  // namespace quillmap::test
