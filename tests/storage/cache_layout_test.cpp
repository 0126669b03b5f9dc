/*
 * These tests pin down how cache paths are built and read back. LayerLayout turns a layer
 * directory into database and tile paths, and the parse functions must recover the same numbers
 * from those paths while refusing spellings the layout never produces. Temporary names are checked
 * separately, including whether a name belongs to the current run.
 */
#include "storage/cache_layout.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>

namespace quillmap {
namespace {

// An absolute layer replaces the cache directory altogether, and an empty one leaves it with a
// trailing slash. The database path never gets a doubled slash in either case.
TEST(CacheLayout, LayerDirectoriesJoinLikeThePlatformPathJoin) {
  struct Case {
    const char* cache_dir;
    const char* layer;
    const char* dir;
    const char* database;
  };
  const Case cases[] = {
      {"/srv/cache", "base", "/srv/cache/base", "/srv/cache/base/meta.db"},
      {"/srv/cache", "a/b", "/srv/cache/a/b", "/srv/cache/a/b/meta.db"},
      {"/srv/cache", "/abs", "/abs", "/abs/meta.db"},
      {"/srv/cache", "", "/srv/cache/", "/srv/cache/meta.db"},
      {"/srv/cache/", "base", "/srv/cache/base", "/srv/cache/base/meta.db"},
      {"/srv/cache/", "", "/srv/cache/", "/srv/cache/meta.db"},
  };
  for (const Case& c : cases) {
    LayerLayout layout = LayerLayout::of(c.cache_dir, c.layer);
    EXPECT_EQ(layout.dir(), c.dir) << c.cache_dir << " + " << c.layer;
    EXPECT_EQ(layout.database_path(), c.database) << c.cache_dir << " + " << c.layer;
  }
}

TEST(CacheLayout, TileNamesParseBackAsTheyAreWritten) {
  const LayerLayout layout("/srv/cache/base");
  EXPECT_EQ(layout.tile_file(0, 0, 0), "/srv/cache/base/0/0/0.png");
  EXPECT_EQ(LayerLayout("/srv/cache/base/").tile_file(3, 4, 2), "/srv/cache/base/3/4/2.png");
  struct Tile {
    std::uint8_t z;
    std::uint32_t x, y;
  };
  // Covers both ends of each range: zoom 0 and 255, column and row 0 and 4294967295.
  for (Tile t : {Tile{0, 0, 0}, Tile{19, 4294967295u, 7}, Tile{255, 10, 4294967295u}}) {
    // The path is taken apart from its end: for 19/4294967295/7.png the file name gives the row,
    // its parent the column and the next parent the zoom.
    std::filesystem::path file = layout.tile_file(t.z, t.x, t.y);
    EXPECT_EQ(parse_tile_file_name(file.filename().native()), t.y);
    EXPECT_EQ(parse_column_dir_name(file.parent_path().filename().native()), t.x);
    EXPECT_EQ(parse_zoom_dir_name(file.parent_path().parent_path().filename().native()), t.z);
  }
}

TEST(CacheLayout, NamesTheStoreNeverWritesDoNotParse) {
  // Each number has one accepted spelling, so signs, spaces, leading zeros and hex are refused.
  // 4294967296 is one more than 32 bits can hold.
  for (const char* name : {"", "01", "+1", "-1", "1 ", "0x1", "4294967296", "a"}) {
    EXPECT_FALSE(parse_column_dir_name(name)) << '"' << name << '"';
  }
  // One past the largest 8-bit zoom.
  EXPECT_FALSE(parse_zoom_dir_name("256"));
  for (const char* name :
       {"7", "7.PNG", "07.png", ".png", "7.png.png", "7.jpg", ".7.png.1.0123456789abcdef.0.tmp"}) {
    EXPECT_FALSE(parse_tile_file_name(name)) << '"' << name << '"';
  }
}

TEST(CacheLayout, TemporaryNamesAreRecognisedAndNeverRepeat) {
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) {
    std::string name = temporary_file_name("7.png");
    EXPECT_TRUE(is_temporary_file_name(name)) << name;
    EXPECT_TRUE(is_this_runs_temporary_file_name(name)) << name;
    EXPECT_TRUE(name.starts_with(".7.png.")) << name;
    names.insert(name);
  }
  // A set drops duplicates, so 100 entries mean that all the names differ.
  EXPECT_EQ(names.size(), 100u);
  EXPECT_TRUE(is_temporary_file_name(".7.png.1234.5.tmp"));  // written by earlier versions
  // Another run's, even one with this process id.
  for (std::string other : {std::string(".7.png.1234.5.tmp"),
                            fmt::format(".7.png.{}.0123456789abcdef.0.tmp", ::getpid())}) {
    EXPECT_TRUE(is_temporary_file_name(other)) << other;
    EXPECT_FALSE(is_this_runs_temporary_file_name(other)) << other;
  }
  // Each lacks part of the pattern: for example, the last has no leading dot and .7.png.tmp has no
  // fields between the tile name and the ending.
  for (const char* name : {"7.png", ".7.png", ".x.png.1.tmp", ".7.png.tmp", "7.png.1.2.tmp"}) {
    EXPECT_FALSE(is_temporary_file_name(name)) << name;
  }
}

}  // namespace
}  // namespace quillmap
