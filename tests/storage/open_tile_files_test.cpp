#include "storage/open_tile_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

TEST_F(OpenTileFilesTest, KeepsAtMostItsCapacityClosingTheLeastRecentlyUsed) {
  // One descriptor per shard: tiles 0 and 8 share a shard, 1 has another.
  OpenTileFiles files(8);
  TileMeta first = write(0, "first");
  TileMeta other = write(1, "other");
  TileMeta second = write(8, "second");
  keep(files, first);
  keep(files, other);
  keep(files, second);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_FALSE(files.read(first));
  EXPECT_EQ(files.read(other), "other");
  EXPECT_EQ(files.read(second), "second");

  OpenTileFiles none(0);
  keep(none, first);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_FALSE(none.read(first));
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
