/*
 * Checks that text lists, longitude/latitude boxes and requests for all tiles turn into the right
 * selection. The box test recounts tiles from their edges in degrees with its own projection
 * formula, so a mistake in box_selection is not repeated in the expected counts. The last test
 * pins which kind parse_selection picks from a query and a body.
 */
#include "upkeep/tile_selection.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace quillmap {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// Line endings, spaces, blank lines and the .png ending are dropped, and four entries become three
// because one repeats. Blank lines alone give an empty list, not an error.
TEST(TileList, ParsesRendererExpiryListsOnceEachInKeyOrder) {
  auto tiles = parse_tile_list("14/8529/5974\r\n\n  3/4/2.png \n14/8529/5974\n0/0/0\n\n");
  ASSERT_TRUE(tiles) << tiles.error().message;
  EXPECT_EQ(*tiles, (std::vector<TileAddress>{{0, 0, 0}, {3, 4, 2}, {14, 8529, 5974}}));
  auto empty = parse_tile_list("\n \n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The tile's edges in degrees, worked out from the tile's corners on their own:
// west and east from the column, north and south from the row.
struct Edges {
  double west, east, north, south;
};
Edges edges(unsigned z, std::uint32_t x, std::uint32_t y) {
  double n = std::pow(2.0, z);
  auto lat = [n](double row) {
    return std::atan(std::sinh(std::numbers::pi * (1 - 2 * row / n))) * 180 / std::numbers::pi;
  };
  return {x / n * 360 - 180, (x + 1) / n * 360 - 180, lat(y), lat(y + 1)};
}

TEST(BoxSelection, NamesEveryTileThatSharesAreaWithTheBox) {
  const LonLatBox box{5.96, 45.82, 10.49, 47.81};
  auto selection = box_selection(box, 0, 12);
  ASSERT_TRUE(selection) << selection.error().message;
  ASSERT_EQ(selection->ranges.size(), 13u);
  std::uint64_t expected_total = 0;
  for (unsigned z = 0; z <= 12; ++z) {
    std::uint64_t expected = 0;
    std::uint32_t side = 1u << z;
    for (std::uint32_t x = 0; x < side; ++x) {
      Edges column = edges(z, x, 0);
      // Equality counts as outside, since a tile that only touches the box shares no area with it.
      // Skipping columns here keeps zoom 12 cheap: 53 of 4096 columns go on to the row loop.
      if (column.east <= box.min_lon || column.west >= box.max_lon) continue;
      for (std::uint32_t y = 0; y < side; ++y) {
        Edges tile = edges(z, x, y);
        if (tile.south < box.max_lat && tile.north > box.min_lat) ++expected;
      }
    }
    EXPECT_EQ(selection->ranges[z].count(), expected) << "zoom " << z;
    EXPECT_EQ(selection->ranges[z].z, z);
    expected_total += expected;
  }
  EXPECT_EQ(selection->named_tiles(), expected_total);
}

TEST(Selection, TakesExactlyOneOfListBoxOrAll) {
  auto list = parse_selection({}, "3/1/1\n");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->kind, TileSelection::Kind::List);
  EXPECT_EQ(list->named_tiles(), 1u);

  // The body is a lone newline, which must not count as a list beside the box.
  auto box =
      parse_selection(Query{{"bbox", "-10,-10,10,10"}, {"min_zoom", "2"}, {"max_zoom", "4"}}, "\n");
  ASSERT_TRUE(box) << box.error().message;
  EXPECT_EQ(box->kind, TileSelection::Kind::Box);
  EXPECT_EQ(box->ranges.size(), 3u);
  EXPECT_EQ(box->kind_name(), "bbox");

  auto all = parse_selection(Query{{"all", "1"}}, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->kind, TileSelection::Kind::All);
  EXPECT_EQ(all->ranges.size(), kMaxZoom + 1u);
  EXPECT_EQ(all->ranges.back().max_x, (1u << kMaxZoom) - 1);
}

}  // namespace
}  // namespace quillmap
