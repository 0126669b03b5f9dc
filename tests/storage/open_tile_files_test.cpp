#include "storage/open_tile_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_files.hpp"

namespace quillmap {
namespace {

class OpenTileFilesTest : public ::testing::Test {
 public:
  // Tiles at zoom 3, row 1, column x.
  std::filesystem::path file(std::uint32_t x) const { return layout_.tile_file(3, x, 1); }

  // Writes the tile's file and returns the row a store of it would commit.
  TileMeta write(std::uint32_t x, const std::string& bytes, std::int64_t fetched_at = 100) {
    std::filesystem::create_directories(file(x).parent_path());
    std::ofstream(file(x), std::ios::binary) << bytes;
    return TileMeta{3, x, 1, fetched_at, fetched_at, static_cast<std::int64_t>(bytes.size())};
  }

  // Looks at paths and closes wait in `offloaded_` until run_offloaded(); with
  // inline_offload, they run at once on the calling thread.
  OpenTileFiles files(std::size_t capacity, bool inline_offload = false) {
    OpenTileFiles::Offload offload;
    if (!inline_offload) {
      offload = [this](std::move_only_function<void()> job) {
        offloaded_.push_back(std::move(job));
      };
    }
    return OpenTileFiles(
        capacity, layout_, [this] { return now_; }, std::move(offload));
  }

  // Runs the offloaded jobs, and those they offload in turn; returns how many ran.
  std::size_t run_offloaded() {
    std::size_t ran = 0;
    while (!offloaded_.empty()) {
      auto job = std::move(offloaded_.front());
      offloaded_.erase(offloaded_.begin());
      job();
      ++ran;
    }
    return ran;
  }

  // Opens the tile's file and keeps it under row, as a read by path does.
  void keep(OpenTileFiles& files, const TileMeta& row) {
    auto stamp = files.stamp(row.z, row.x, row.y);
    int fd = ::open(file(row.x).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    files.keep(row, UniqueFd(fd), stamp, test::read_file(file(row.x)));
  }

  test::TempDir dir_;
  LayerLayout layout_{dir_.path() / "layer"};
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::move_only_function<void()>> offloaded_;
};

TEST_F(OpenTileFilesTest, AKeptFileIsReadWhileItsRowAndFileStayAsKept) {
  OpenTileFiles files = this->files(16);
  TileMeta row = write(1, "tile-v1");
  EXPECT_FALSE(files.read(row));
  keep(files, row);
  EXPECT_EQ(files.read(row), "tile-v1");
  EXPECT_TRUE(offloaded_.empty());
  for (int i = 0; i < 10; ++i) {  // read steadily: looked at and trusted throughout
    now_ += OpenTileFiles::kLookAfter;
    EXPECT_EQ(files.read(row), "tile-v1");
    EXPECT_EQ(run_offloaded(), 1u);
  }
  EXPECT_EQ(files.size(), 1u);
}

// Looks due together wait for one job, not one each.
TEST_F(OpenTileFilesTest, LooksDueTogetherShareOneJob) {
  OpenTileFiles files = this->files(16);
  std::vector<TileMeta> rows;
  for (std::uint32_t x = 1; x <= 3; ++x) {
    rows.push_back(write(x, "tile"));
    keep(files, rows.back());
  }
  now_ += OpenTileFiles::kLookAfter;
  for (const TileMeta& row : rows) EXPECT_EQ(files.read(row), "tile");
  EXPECT_EQ(run_offloaded(), 1u);
  now_ += OpenTileFiles::kLookAfter / 2;
  for (const TileMeta& row : rows) EXPECT_EQ(files.read(row), "tile");  // all looked at
  EXPECT_TRUE(offloaded_.empty());
}

// A tile read again after its trust ran out is read by path until a look
// has found its file still there.
TEST_F(OpenTileFilesTest, ATileReadAfterItsTrustRanOutWaitsForALook) {
  OpenTileFiles files = this->files(16);
  TileMeta row = write(1, "tile-v1");
  keep(files, row);
  now_ += 5 * OpenTileFiles::kRecheckAfter;
  EXPECT_FALSE(files.read(row));
  EXPECT_EQ(run_offloaded(), 1u);
  EXPECT_EQ(files.read(row), "tile-v1");
  EXPECT_EQ(files.size(), 1u);
}

// A stalled file system: the look at the path does not return, and the tile is
// still read through its descriptor meanwhile, with no second look started.
TEST_F(OpenTileFilesTest, AKeptTileIsReadWhileTheLookAtItsPathWaits) {
  OpenTileFiles files = this->files(16);
  TileMeta row = write(1, "tile-v1");
  keep(files, row);
  for (int i = 0; i < 5; ++i) {
    now_ += OpenTileFiles::kLookAfter;
    EXPECT_EQ(files.read(row), "tile-v1");
  }
  EXPECT_EQ(offloaded_.size(), 1u);
  EXPECT_EQ(run_offloaded(), 1u);
  now_ += OpenTileFiles::kLookAfter;
  EXPECT_EQ(files.read(row), "tile-v1");  // a new look
  EXPECT_EQ(offloaded_.size(), 1u);
}

// A row that moved on is seen at once: the row comes with every read.
TEST_F(OpenTileFilesTest, ADescriptorKeptWithAnotherRowIsClosedNotRead) {
  for (std::int64_t extra_seconds : {0, 1}) {
    OpenTileFiles files = this->files(16);
    TileMeta row = write(1, "tile-v1");
    keep(files, row);
    TileMeta other = row;
    other.fetched_at += extra_seconds;
    other.file_size += 1 - extra_seconds;  // stored again later, or with another size
    EXPECT_FALSE(files.read(other));
    EXPECT_EQ(files.size(), 0u);
  }
}

// Each way another process can make the tile's path stop naming the kept file,
// or change the file: seen by the look that the first read past kLookAfter
// starts, well within kRecheckAfter; the descriptor is then closed off the
// calling thread. Run inline, the look ends before that read returns.
TEST_F(OpenTileFilesTest, AFileChangedBehindItsBackIsSeenWithinTheRecheckInterval) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(OpenTileFilesTest&, const TileMeta&)> change;
  };
  const Case cases[] = {
      {"replaced by rename",
       [](OpenTileFilesTest& t, const TileMeta& row) {
         fs::path temp = t.file(row.x).parent_path() / "new";
         std::ofstream(temp, std::ios::binary) << "tile-v2";
         fs::rename(temp, t.file(row.x));
       }},
      {"removed", [](OpenTileFilesTest& t, const TileMeta& row) { fs::remove(t.file(row.x)); }},
      {"truncated in place",
       [](OpenTileFilesTest& t, const TileMeta& row) { fs::resize_file(t.file(row.x), 2); }},
      {"moved away",
       [](OpenTileFilesTest& t, const TileMeta& row) {
         fs::rename(t.file(row.x), t.dir_.path() / "elsewhere");
       }},
      {"linked elsewhere, then removed",
       [](OpenTileFilesTest& t, const TileMeta& row) {
         fs::create_hard_link(t.file(row.x), t.dir_.path() / "backup");
         fs::remove(t.file(row.x));
       }},
      {"linked elsewhere, then replaced by rename",
       [](OpenTileFilesTest& t, const TileMeta& row) {
         fs::create_hard_link(t.file(row.x), t.dir_.path() / "backup");
         fs::path temp = t.file(row.x).parent_path() / "new";
         std::ofstream(temp, std::ios::binary) << "tile-v2";
         fs::rename(temp, t.file(row.x));
       }},
  };
  for (const Case& c : cases) {
    for (bool inline_offload : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (inline_offload ? ", inline" : ""));
      fs::remove_all(dir_.path());
      fs::create_directories(dir_.path());
      OpenTileFiles files = this->files(16, inline_offload);
      TileMeta row = write(1, "tile-v1");
      keep(files, row);
      now_ += OpenTileFiles::kLookAfter / 2;
      EXPECT_EQ(files.read(row), "tile-v1");
      EXPECT_TRUE(offloaded_.empty());
      c.change(*this, row);
      now_ += OpenTileFiles::kLookAfter / 2;
      if (inline_offload) {
        EXPECT_FALSE(files.read(row));
      } else {
        files.read(row);  // may still give the old bytes: the look has just begun
        ASSERT_EQ(offloaded_.size(), 1u);
        auto look = std::move(offloaded_.front());
        offloaded_.erase(offloaded_.begin());
        look();
        EXPECT_EQ(files.size(), 0u);
        EXPECT_EQ(run_offloaded(), 1u);  // the close
        EXPECT_FALSE(files.read(row));
      }
      EXPECT_EQ(files.size(), 0u);
    }
  }
}

// A read that opened the file before a store replaced it must not keep the old
// file after the store dropped the tile; nor is a file already unlinked kept.
TEST_F(OpenTileFilesTest, NoDescriptorIsKeptForAFileReplacedOrRemovedMeanwhile) {
  OpenTileFiles files = this->files(16);
  TileMeta row = write(1, "tile-v1");
  auto stamp = files.stamp(3, 1, 1);
  int fd = ::open(file(1).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  files.drop(3, 1, 1);  // a store's drop, after its rename
  files.keep(row, UniqueFd(fd), stamp, "tile-v1");
  EXPECT_EQ(files.size(), 0u);
  EXPECT_EQ(run_offloaded(), 1u);  // the refused descriptor, closed off the calling thread

  fd = ::open(file(1).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::filesystem::remove(file(1));
  files.keep(row, UniqueFd(fd), files.stamp(3, 1, 1), "tile-v1");
  EXPECT_EQ(files.size(), 0u);
}

TEST_F(OpenTileFilesTest, DropClosesTheTilesDescriptorOnly) {
  OpenTileFiles files = this->files(16);
  TileMeta a = write(1, "a");
  TileMeta b = write(2, "b");
  keep(files, a);
  keep(files, b);
  files.drop(3, 1, 1);
  files.drop(3, 7, 7);  // nothing kept
  EXPECT_FALSE(files.read(a));
  EXPECT_EQ(files.read(b), "b");
}

// Tiles 0, 16 and 32 share a shard, tile 1 has another; capacity 32 is two per shard.
TEST_F(OpenTileFilesTest, KeepsAtMostItsCapacityClosingOneNotUsedSinceKept) {
  static_assert(TileTable<int>::kShards == 16);
  OpenTileFiles files = this->files(32);
  TileMeta used = write(0, "used");
  TileMeta unused = write(16, "unused");
  TileMeta other = write(1, "other");
  TileMeta third = write(32, "third");
  keep(files, used);
  keep(files, unused);
  keep(files, other);
  EXPECT_EQ(files.read(used), "used");
  keep(files, third);
  EXPECT_EQ(files.size(), 3u);
  EXPECT_FALSE(files.read(unused));
  EXPECT_EQ(files.read(used), "used");
  EXPECT_EQ(files.read(third), "third");
  EXPECT_EQ(files.read(other), "other");

  OpenTileFiles none = this->files(0);
  keep(none, used);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_FALSE(none.read(used));
}

// Many tiles in one shard, kept, dropped and replaced in a shuffled order: every
// tile kept is still found, every one dropped or replaced is gone.
TEST_F(OpenTileFilesTest, TilesStayFoundThroughDropsAndReplacements) {
  constexpr std::uint32_t kTiles = 64;
  OpenTileFiles files = this->files(16 * kTiles);  // kTiles per shard: none is closed for room
  std::vector<TileMeta> rows;
  for (std::uint32_t i = 0; i < kTiles; ++i) rows.push_back(write(16 * i, std::to_string(i)));
  std::vector<std::uint32_t> order(kTiles);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 random(7);
  std::shuffle(order.begin(), order.end(), random);
  for (std::uint32_t i : order) keep(files, rows[i]);
  std::shuffle(order.begin(), order.end(), random);
  for (std::uint32_t i : order) {
    if (i % 3 == 0) files.drop(rows[i].z, rows[i].x, rows[i].y);
  }
  EXPECT_EQ(files.size(), kTiles - (kTiles + 2) / 3);
  for (std::uint32_t i = 0; i < kTiles; ++i) {
    EXPECT_EQ(files.read(rows[i]), i % 3 == 0 ? std::nullopt : std::optional(std::to_string(i)))
        << i;
  }
}

TEST_F(OpenTileFilesTest, ShedClosesSomeKeptDescriptors) {
  OpenTileFiles files = this->files(64);
  for (std::uint32_t x = 0; x < 10; ++x) keep(files, write(x, "tile"));
  files.shed(4);
  EXPECT_EQ(files.size(), 6u);
  files.shed(100);
  EXPECT_EQ(files.size(), 0u);
}

TEST_F(OpenTileFilesTest, KeepingATileAgainReplacesItsDescriptor) {
  OpenTileFiles files = this->files(16);
  TileMeta old_row = write(1, "tile-v1");
  keep(files, old_row);
  TileMeta new_row = write(1, "tile-v2!", 200);
  keep(files, new_row);
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(files.read(new_row), "tile-v2!");
}

}  // namespace
}  // namespace quillmap
