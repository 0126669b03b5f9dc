#include "storage/open_tile_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "support/temp_files.hpp"

namespace quillmap {
namespace {

class OpenTileFilesTest : public ::testing::Test {
 public:
  std::filesystem::path file(std::uint32_t x) const { return dir_.path() / std::to_string(x); }

  // Writes the tile's file and returns the row a store of it would commit.
  TileMeta write(std::uint32_t x, const std::string& bytes, std::int64_t fetched_at = 100) {
    std::ofstream(file(x), std::ios::binary) << bytes;
    return TileMeta{3, x, 1, fetched_at, fetched_at, static_cast<std::int64_t>(bytes.size())};
  }

  // Opens the tile's file and keeps it under row, as a read by path does.
  void keep(OpenTileFiles& files, const TileMeta& row) {
    int fd = ::open(file(row.x).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    files.keep(row, UniqueFd(fd));
  }

  test::TempDir dir_;
};

TEST_F(OpenTileFilesTest, AKeptFileIsReadWhileItsRowAndFileStayAsKept) {
  OpenTileFiles files(16);
  TileMeta row = write(1, "tile-v1");
  EXPECT_FALSE(files.read(row));
  keep(files, row);
  EXPECT_EQ(files.read(row), "tile-v1");
  EXPECT_EQ(files.read(row), "tile-v1");
  EXPECT_EQ(files.size(), 1u);
}

// Each way a kept descriptor can stop giving what a read by the path would
// give: the row moved on, the file was replaced by rename (a store), removed
// (eviction, purge, someone by hand), or holds another size than the row's.
TEST_F(OpenTileFilesTest, ADescriptorThatNoLongerMatchesIsClosedNotRead) {
  struct Case {
    const char* name;
    std::function<TileMeta(OpenTileFilesTest&, const TileMeta&)> change;
  };
  const Case cases[] = {
      {"row stored again",
       [](auto&, const TileMeta& row) {
         TileMeta later = row;
         later.fetched_at += 1;
         return later;
       }},
      {"row with another size",
       [](auto&, const TileMeta& row) {
         TileMeta other = row;
         other.file_size += 1;
         return other;
       }},
      {"file replaced by rename",
       [](OpenTileFilesTest& t, const TileMeta& row) {
         std::ofstream(t.file(99), std::ios::binary) << "tile-v2";
         std::filesystem::rename(t.file(99), t.file(row.x));
         return row;  // a hit that read the row before the store's commit
       }},
      {"file removed",
       [](OpenTileFilesTest& t, const TileMeta& row) {
         std::filesystem::remove(t.file(row.x));
         return row;
       }},
      {"file truncated in place",
       [](OpenTileFilesTest& t, const TileMeta& row) {
         std::filesystem::resize_file(t.file(row.x), 2);
         return row;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenTileFiles files(16);
    TileMeta row = write(1, "tile-v1");
    keep(files, row);
    TileMeta now = c.change(*this, row);
    EXPECT_FALSE(files.read(now));
    EXPECT_EQ(files.size(), 0u);
  }
}

TEST_F(OpenTileFilesTest, DropClosesTheTilesDescriptorOnly) {
  OpenTileFiles files(16);
  TileMeta a = write(1, "a");
  TileMeta b = write(2, "b");
  keep(files, a);
  keep(files, b);
  files.drop(3, 1, 1);
  files.drop(3, 7, 7);  // nothing kept
  EXPECT_FALSE(files.read(a));
  EXPECT_EQ(files.read(b), "b");
}

// Tiles 0, 8 and 16 share a shard, tile 1 has another; capacity 16 is two per shard.
TEST_F(OpenTileFilesTest, KeepsAtMostItsCapacityClosingOneNotUsedSinceKept) {
  OpenTileFiles files(16);
  TileMeta used = write(0, "used");
  TileMeta unused = write(8, "unused");
  TileMeta other = write(1, "other");
  TileMeta third = write(16, "third");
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

  OpenTileFiles none(0);
  keep(none, used);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_FALSE(none.read(used));
}

// Many tiles in one shard, kept, dropped and replaced in a shuffled order: every
// tile kept is still found, every one dropped or replaced is gone.
TEST_F(OpenTileFilesTest, TilesStayFoundThroughDropsAndReplacements) {
  constexpr std::uint32_t kTiles = 64;
  OpenTileFiles files(8 * kTiles);  // kTiles per shard: none is closed for room
  std::vector<TileMeta> rows;
  for (std::uint32_t i = 0; i < kTiles; ++i) rows.push_back(write(8 * i, std::to_string(i)));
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

TEST_F(OpenTileFilesTest, KeepingATileAgainReplacesItsDescriptor) {
  OpenTileFiles files(16);
  TileMeta old_row = write(1, "tile-v1");
  keep(files, old_row);
  TileMeta new_row = write(1, "tile-v2!", 200);
  keep(files, new_row);
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(files.read(new_row), "tile-v2!");
}

}  // namespace
}  // namespace quillmap
