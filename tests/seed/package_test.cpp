// Offline packages: quillmap-seed --export and --import against in-process
// services with a scripted upstream, and the MBTiles files they write and read.
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "seed/mbtiles.hpp"
#include "storage/tile_rows.hpp"
#include "support/fake_upstream.hpp"
#include "support/in_process_service.hpp"
#include "support/log_capture.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_rows.hpp"
#include "support/temp_files.hpp"
#include "tiles/web_mercator.hpp"
#include "two_nodes.hpp"

namespace quillmap::test {
namespace {

namespace fs = std::filesystem;

// zoom_level, tile_column, tile_row as the file holds them.
using FileTiles = std::map<std::tuple<int, int, int>, std::string>;

// Owns one SQLite connection, both to read packages and to craft them. sqlite3_open creates a
// missing file, which make_file relies on; reading a package that was never written therefore
// fails at the query for its table, not at the open.
struct Db {
  explicit Db(const fs::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  }
  ~Db() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    // SQLite allocates the message, so it goes back through sqlite3_free, which accepts the null
    // left by a successful run.
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "") << " in " << sql;
    sqlite3_free(message);
  }
  // Every row of a query, its columns as text (blobs as bytes).
  SqlRows rows(const std::string& sql) {
    // A failed query is recorded as a test failure and yields no rows, so callers go on with an
    // empty result. The streamed error() is evaluated only when the expectation fails.
    Result<SqlRows> out = query_rows(db, sql);
    EXPECT_TRUE(out) << out.error().message;
    return out ? std::move(*out) : SqlRows{};
  }
  sqlite3* db = nullptr;
};

// Keys keep the file's numbering, where tile_row counts from the south: row = 2^z - 1 - y, so
// 3/4/2 is found under {3, 4, 5}. Being a map, the result compares equal whatever order the rows
// were written in.
FileTiles tiles_of(const fs::path& path) {
  FileTiles tiles;
  Db db(path);
  for (auto& row : db.rows("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles")) {
    tiles[{std::stoi(row[0]), std::stoi(row[1]), std::stoi(row[2])}] = row[3];
  }
  return tiles;
}

std::map<std::string, std::string> metadata_of(const fs::path& path) {
  std::map<std::string, std::string> metadata;
  Db db(path);
  for (auto& row : db.rows("SELECT name, value FROM metadata")) metadata[row[0]] = row[1];
  return metadata;
}

// Not a real image, only the PNG signature followed by the tile's own address. That is enough for
// a signature check, and a tile stored under the wrong key shows up as different bytes.
std::string png(unsigned z, unsigned x, unsigned y) {
  return std::string(kPngSignature) + fmt::format("tile {}/{}/{}", z, x, y);
}

// Two services of one layer "a": the first caches from the upstream, the
// second starts empty.
class PackageCommandTest : public TwoNodeTest {
 protected:
  PackageCommandTest() : TwoNodeTest(std::chrono::seconds(60)) {
    // Every tile of the [seed] box (make_config's) at zooms 0-6 has bytes of its own.
    for (unsigned z = 0; z <= 6; ++z) {
      // The range includes both ends. At zoom 5 the box covers columns 16-17 and rows 10-11, four
      // tiles. Zoom 6 is scripted as well because one test exports zooms 4-6, beyond the 0-5 that
      // an export takes by default.
      TileRange range = tile_range(LonLatBox{5.5, 47.0, 15.5, 55.0}, static_cast<std::uint8_t>(z));
      for (unsigned x = range.min_x; x <= range.max_x; ++x) {
        for (unsigned y = range.min_y; y <= range.max_y; ++y) {
          upstream_.script(fmt::format("/{}/{}/{}", z, x, y), {Answer::ok(png(z, x, y))});
        }
      }
    }
  }

  // Counts straight from the node's database, so it does not depend on what the command or the
  // admin listener reports.
  std::uint64_t rows(int node) const {
    return nodes_[node]
        ->layer("a")
        .db->scan([](sqlite::Connection& c) { return layer_totals(c); })
        ->tiles;
  }

  // Exports from node with the extra arguments.
  ProcessResult export_from(int node, const std::string& file,
                            std::vector<std::string> extra = {}) {
    // Exporting needs both addresses, tiles coming from the service's URL and cached ones from the
    // admin listener. The extra arguments come last.
    std::vector<std::string> args{"--export", file, "--url", url(node), "--admin", admin(node)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(std::move(args));
  }
  ProcessResult import_into(int node, const std::string& file,
                            std::vector<std::string> extra = {}) {
    // No --url here: tiles are loaded through the admin listener alone.
    std::vector<std::string> args{"--import", file, "--admin", admin(node)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(std::move(args));
  }

  // Writes two.toml: config.toml with a layer "b" beside "a".
  void write_two_layer_config() {
    // Only the command reads this configuration; no node is started from it. So the command knows
    // a layer "b" that neither node has, which the tests of a missing layer rely on.
    write_file(path("two.toml"),
               make_config("127.0.0.1:1", dir_.path() / "unused",
                           {{"a", "unused", std::nullopt}, {"b", "unused", std::nullopt}}));
  }

  // Nothing in the test's directory has name in its path: neither the file
  // nor one beside it that a writer would make on the way.
  void expect_no_file_named(const std::string& name) const {
    // Matches any part of the path, so a temporary or journal file whose name is built on this one
    // is found too.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      EXPECT_EQ(entry.path().string().find(name), std::string::npos) << entry.path();
    }
  }
};

// Fills node 0 from the upstream by exporting, carries the file to the empty node 1, and exports
// it from there again. Equal maps at the end mean that neither the tile addresses nor the bytes
// changed on the way through both files and both databases.
TEST_F(PackageCommandTest, RoundTripThroughAnEmptyServiceKeepsEveryTileByteForByte) {
  ProcessResult exported = export_from(0, "first.mbtiles");
  ASSERT_EQ(exported.exit_code, 0) << exported.out << exported.err;
  EXPECT_EQ(exported.err, "");
  FileTiles first = tiles_of(path("first.mbtiles"));
  // The [seed] box's tiles at zooms 0-5: one at each of zooms 0-4, four at zoom 5.
  ASSERT_EQ(first.size(), 9u);
  // Only the start is compared, because the time taken follows it.
  EXPECT_TRUE(exported.out.starts_with("Exported 9 of 9 tiles in ")) << exported.out;
  EXPECT_EQ(rows(0), 9u);  // fetched and cached on the way
  // Rows count from the south: Berlin's 5/17/10 is tile_row 21.
  EXPECT_EQ(first.at({5, 17, 21}), png(5, 17, 10));

  ProcessResult imported = import_into(1, "first.mbtiles");
  ASSERT_EQ(imported.exit_code, 0) << imported.out << imported.err;
  EXPECT_NE(imported.out.find("stored: 9  cached already: 0  failed: 0"), std::string::npos)
      << imported.out;
  EXPECT_EQ(rows(1), 9u);
  EXPECT_EQ(nodes_[1]->get("/tiles/a/5/17/10.png").body, png(5, 17, 10));

  // Taken after the tile request above, so that the comparison below covers the --cached-only
  // export alone.
  std::size_t asked = upstream_.requests().size();
  ProcessResult again = export_from(1, "second.mbtiles", {"--cached-only"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(tiles_of(path("second.mbtiles")), first);
  EXPECT_EQ(upstream_.requests().size(), asked);

  // Loading again keeps what is cached unless told to replace it.
  ProcessResult kept = import_into(1, "first.mbtiles");
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_NE(kept.out.find("stored: 0  cached already: 9  failed: 0"), std::string::npos)
      << kept.out;
  ProcessResult replaced = import_into(1, "first.mbtiles", {"--replace"});
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_NE(replaced.out.find("stored: 9  cached already: 0  failed: 0"), std::string::npos)
      << replaced.out;
  // Replacing reports nine stored tiles, yet the table still has nine rows: they were overwritten,
  // not added.
  EXPECT_EQ(rows(1), 9u);
}

TEST_F(PackageCommandTest, TheFileFollowsMbtiles13) {
  ProcessResult exported =
      export_from(0, "alps.mbtiles", {"--bbox", "9,47,10,48", "--zooms", "4-6"});
  ASSERT_EQ(exported.exit_code, 0) << exported.out << exported.err;
  std::map<std::string, std::string> metadata = metadata_of(path("alps.mbtiles"));
  // The whole map is compared, so an unexpected name fails as much as a missing one. The center is
  // the middle of the box, (9 + 10) / 2 and (47 + 48) / 2, followed by the lowest zoom.
  EXPECT_EQ(metadata, (std::map<std::string, std::string>{
                          {"name", "a"},
                          {"format", "png"},
                          {"bounds", "9.000000,47.000000,10.000000,48.000000"},
                          {"center", "9.500000,47.500000,4"},
                          {"minzoom", "4"},
                          {"maxzoom", "6"},
                          {"type", "baselayer"},
                          {"version", "1"},
                          {"description", "Exported by quillmap-seed"},
                      }));
  Db db(path("alps.mbtiles"));
  auto index = db.rows(
      "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND name = 'tile_index'");
  ASSERT_EQ(index.size(), 1u);
  // Searches the statement as SQLite stored it, so spacing and column order in the writer's SQL
  // have to match.
  EXPECT_NE(
      index[0][2].find("UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row)"),
      std::string::npos)
      << index[0][2];
  auto columns = db.rows("SELECT name, type FROM pragma_table_info('tiles')");
  EXPECT_EQ(columns, (std::vector<std::vector<std::string>>{{"zoom_level", "INTEGER"},
                                                            {"tile_column", "INTEGER"},
                                                            {"tile_row", "INTEGER"},
                                                            {"tile_data", "BLOB"}}));
  // 4/8/5, 5/16/11 and 6/33/22 in XYZ.
  std::vector<std::tuple<int, int, int>> keys;
  for (const auto& [key, data] : tiles_of(path("alps.mbtiles"))) keys.push_back(key);
  // The rows are flipped from XYZ: 15 - 5 = 10 at zoom 4, 31 - 11 = 20 at zoom 5 and 63 - 22 = 41
  // at zoom 6. The map's ordering already sorts the keys by zoom.
  EXPECT_EQ(keys, (std::vector<std::tuple<int, int, int>>{{4, 8, 10}, {5, 16, 20}, {6, 33, 41}}));
  // Nothing is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives no particular order. Comparing the full listing catches journal or
  // temporary files under any name.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"alps.mbtiles", "cache0", "cache1", "config.toml"}));
}

// Sets out the three exit codes of an export: 0 when every selected tile is in the file, 1 when
// the file is written but lacks some, and 2 for wrong usage, which writes no file.
TEST_F(PackageCommandTest, SelectionsAndUsage) {
  write_file(path("list.txt"), "3/4/2\n5/17/10\n");
  write_file(path("beyond.txt"), "3/4/2\n9/0/0\n");  // 9/0/0: the upstream has none
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::size_t tiles;     // in the file, when it is written
    std::string err;       // the start of standard error
    std::string out = "";  // a line of the summary
  };
  // beyond.txt is the middle case: 3/4/2 is written and 9/0/0 gets a 404, so the file exists with
  // one tile while the exit code is 1. Zooms 2-4 give three tiles because the box fits in a single
  // tile at each of them.
  for (const Case& c : {
           Case{{"--tiles", "list.txt"}, 0, 2, ""},
           Case{{"--tiles", "beyond.txt"},
                1,
                1,
                "9/0/0: HTTP 404\n",
                "\n  the file lacks 1 tile that could not be had\n"},
           Case{{"--zooms", "2-4"}, 0, 3, ""},
           Case{{"--bbox", "13,52,14,53", "--zooms", "5"}, 0, 1, ""},
           Case{{"--all"}, 2, 0, "Error: --all goes with --cached-only\n"},
           Case{{"--zooms", "9-3"}, 2, 0, "Error: min_zoom (9) is above max_zoom (3)\n"},
           Case{{"--zooms", "20"}, 2, 0, "Error: max_zoom 20 is above 19\n"},
           Case{{"--bbox", "0,0,1"}, 2, 0, "Error: bbox must be"},
           Case{{"--all", "--zooms", "3"}, 2, 0, "Error: give one of --bbox/--zooms"},
           Case{{"--replace"}, 2, 0, "--replace goes with --import\n"},
           Case{{"--layer", "b"}, 2, 0, "Error: no layer 'b' in the configuration\n"},
       }) {
    std::string what = fmt::format("{}", fmt::join(c.args, " "));
    // A file left by the case before would be refused for want of --force, and would also make the
    // check that no file exists fail.
    fs::remove(path("out.mbtiles"));
    ProcessResult r = export_from(0, "out.mbtiles", c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << what << "\n" << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << what << "\n" << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << what << "\n" << r.out;
    // An empty string is found in any output, so the check above says nothing for these cases.
    // This one makes sure that no missing tiles are reported.
    if (c.out.empty()) {
      EXPECT_EQ(r.out.find("lacks"), std::string::npos) << what << "\n" << r.out;
    }
    if (c.exit_code == 2) {
      EXPECT_FALSE(fs::exists(path("out.mbtiles"))) << what;
    } else {
      EXPECT_EQ(tiles_of(path("out.mbtiles")).size(), c.tiles) << what;
    }
  }
  write_two_layer_config();
  ProcessResult which = run({"-c", "two.toml", "--export", "x.mbtiles"});
  EXPECT_EQ(which.exit_code, 2);
  EXPECT_EQ(which.err, "Error: give --layer: the configuration has 2 layers\n");
  // x.mbtiles does not exist, yet the error is about the layers: usage is checked before the file
  // is opened.
  ProcessResult two =
      run({"-c", "two.toml", "--import", "x.mbtiles", "--layer", "a", "--layer", "b"});
  EXPECT_EQ(two.exit_code, 2);
  EXPECT_EQ(two.err, "Error: --export and --import take one --layer\n");
  // For these last three only the exit code is fixed, not the wording.
  ProcessResult no_path = run({"--export"});
  EXPECT_EQ(no_path.exit_code, 2);
  ProcessResult both = run({"--export", "x.mbtiles", "--import", "y.mbtiles"});
  EXPECT_EQ(both.exit_code, 2);
  ProcessResult with_purge = run({"--export", "x.mbtiles", "--purge"});
  EXPECT_EQ(with_purge.exit_code, 2);
}

TEST_F(PackageCommandTest, CachedOnlyNeverAsksTheUpstreamAndTakesStaleTilesAsTheyAre) {
  // Fetching through node 0 puts exactly these three tiles in its cache, the only ones the exports
  // below can find.
  for (const char* tile : {"3/4/2", "5/17/10", "5/16/10"}) {
    ASSERT_EQ(nodes_[0]->get(std::string("/tiles/a/") + tile).status, 200u);
  }
  ASSERT_EQ(nodes_[0]->admin_post("/layers/a/expire", "5/16/10\n").status, 200u);
  // Forgets the fetches that filled the cache, so the count of 0 at the end covers the three
  // exports and nothing else.
  upstream_.clear_requests();

  ProcessResult box = export_from(0, "box.mbtiles", {"--cached-only"});
  EXPECT_EQ(box.exit_code, 0) << box.out << box.err;
  EXPECT_EQ(tiles_of(path("box.mbtiles")), (FileTiles{{{3, 4, 5}, png(3, 4, 2)},
                                                      {{5, 16, 21}, png(5, 16, 10)},
                                                      {{5, 17, 21}, png(5, 17, 10)}}));
  // The box holds nine tiles at zooms 0-5, but the six that are not cached are not counted as
  // such: a box selects among the cached tiles.
  EXPECT_NE(box.out.find("in the file: 3  could not be had: 0  not cached: 0"), std::string::npos)
      << box.out;

  write_file(path("list.txt"), "3/4/2\n4/8/5\n");
  ProcessResult list = export_from(0, "list.mbtiles", {"--cached-only", "--tiles", "list.txt"});
  EXPECT_EQ(list.exit_code, 0) << list.out << list.err;
  EXPECT_EQ(tiles_of(path("list.mbtiles")).size(), 1u);
  // Unlike a box, a list names its tiles, so the uncached 4/8/5 is reported. It is no failure,
  // though, and the exit code stays 0.
  EXPECT_NE(list.out.find("in the file: 1  could not be had: 0  not cached: 1"), std::string::npos)
      << list.out;

  ProcessResult all = export_from(0, "all.mbtiles", {"--cached-only", "--all"});
  EXPECT_EQ(all.exit_code, 0) << all.out << all.err;
  EXPECT_EQ(tiles_of(path("all.mbtiles")).size(), 3u);
  // Without a box, the file's bounds are those of its tiles.
  EXPECT_EQ(metadata_of(path("all.mbtiles"))["minzoom"], "3");

  EXPECT_EQ(upstream_.requests().size(), 0u);
}

// The bytes route answers 404 for a tile not cached and for an unknown layer
// alike; an export from a node without the layer fails instead of writing an
// empty file.
TEST_F(PackageCommandTest, CachedOnlyFromANodeWithoutTheLayerFailsAndLeavesNoFile) {
  write_two_layer_config();
  write_file(path("list.txt"), "3/4/2\n5/17/10\n");
  // Stands in for an admin listener that answers 401 to whatever it is asked.
  FakeUpstream refusing;
  refusing.set_default(Answer::status_only(401));
  std::string refusing_admin = "127.0.0.1:" + std::to_string(refusing.port());
  struct Case {
    std::vector<std::string> selection;
    std::string admin;
    std::string err;
  };
  // The message speaks of the listing even when the tiles come from a list. That is where a
  // missing layer can be told from a tile that is merely not cached.
  const std::string no_layer =
      "Error: listing the cached tiles: the admin listener has no layer \"b\" (HTTP 404)\n";
  const std::string refused =
      "Error: listing the cached tiles: the admin listener refused the request (HTTP 401)\n";
  // Goes through a list, the default box and --all, since each selection must notice the missing
  // layer. The last case has the request refused instead.
  for (const Case& c : {
           Case{{"--tiles", "list.txt"}, admin(0), no_layer},
           Case{{}, admin(0), no_layer},
           Case{{"--all"}, admin(0), no_layer},
           Case{{"--tiles", "list.txt"}, refusing_admin, refused},
       }) {
    std::vector<std::string> args{"-c",        "two.toml",      "--layer", "b",    "--export",
                                  "b.mbtiles", "--cached-only", "--admin", c.admin};
    args.insert(args.end(), c.selection.begin(), c.selection.end());
    fs::remove(path("b.mbtiles"));
    ProcessResult r = run(args);
    std::string what = fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, c.err) << what;
    expect_no_file_named("b.mbtiles");
  }
}

// A listing longer than a page is walked a page at a time: the next page is
// asked for once the tiles of the one before are taken, never all up front.
TEST_F(PackageCommandTest, CachedOnlyWalksTheListingAPageAtATime) {
  FakeUpstream listener;
  std::string first_page;
  for (unsigned x = 0; x < 100; ++x) {
    // 100 x 100 addresses fill a page of 10000 exactly. The last one written, 14/99/99, is the
    // position that the next page is asked to follow.
    for (unsigned y = 0; y < 100; ++y) first_page += fmt::format("14/{}/{}\n", x, y);
  }
  listener.script("/layers/a/tiles?all=1&limit=10000", {Answer::ok(first_page)});
  // Three lines are fewer than the limit, which ends the walk. No third page is scripted.
  listener.script("/layers/a/tiles?all=1&limit=10000&after=14/99/99",
                  {Answer::ok("14/100/0\n14/100/1\n14/100/2\n")});
  listener.script("/layers", {Answer::ok(R"({"layers":[{"name":"a","tiles":10003}]})")});
  // Every request for a tile's bytes gets the same image. The test counts tiles and requests and
  // does not look at the contents.
  listener.set_default(Answer::ok(png(14, 0, 0)));
  std::string config = read_file(path("config.toml"));
  std::string slow = "parallelism = 4\ndelay_ms = 100\n";
  // replace() would throw on npos, so a change in the generated configuration's wording stops here
  // with a clear failure. The new values keep some ten thousand requests from taking long.
  ASSERT_NE(config.find(slow), std::string::npos);
  config.replace(config.find(slow), slow.size(), "parallelism = 32\ndelay_ms = 0\n");
  write_file(path("fast.toml"), config);

  ProcessResult r = run({"-c", "fast.toml", "--export", "all.mbtiles", "--cached-only", "--all",
                         "--admin", "127.0.0.1:" + std::to_string(listener.port())});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Exported 10003 of 10003 tiles in ")) << r.out;
  EXPECT_EQ(tiles_of(path("all.mbtiles")).size(), 10003u);
  std::vector<RecordedRequest> requests = listener.requests();
  // Searches the recorded requests by their target; they are expected in order of arrival, so
  // whatever stands before this one was asked earlier.
  auto second = std::ranges::find(requests, "/layers/a/tiles?all=1&limit=10000&after=14/99/99",
                                  &RecordedRequest::target);
  ASSERT_NE(second, requests.end());
  // Every tile of the first page but those still in flight was asked before it.
  auto tiles_before = std::ranges::count_if(requests.begin(), second, [](const auto& request) {
    // The trailing slash keeps the listing requests out, whose path goes on with a question mark.
    return request.target.starts_with("/layers/a/tiles/");
  });
  // 32 is the parallelism written to fast.toml above. Up to that many tiles may still be in flight
  // when the next page is asked for, so at least 9968 must come before it. The two numbers have to
  // change together.
  EXPECT_GE(tiles_before, 10000 - 32);
  EXPECT_EQ(listener.count("/layers"), 1u);  // the progress line's bound

  // A page that cannot be had midway stops the export without a file.
  listener.script("/layers/a/tiles?all=1&limit=10000&after=14/99/99", {Answer::status_only(500)});
  // The first page is still answered, so this export fails with thousands of tiles already taken,
  // and even then nothing may remain of its file.
  ProcessResult broken = run({"-c", "fast.toml", "--export", "broken.mbtiles", "--cached-only",
                              "--all", "--admin", "127.0.0.1:" + std::to_string(listener.port())});
  EXPECT_EQ(broken.exit_code, 1) << broken.out << broken.err;
  EXPECT_TRUE(broken.err.starts_with("Error: listing the cached tiles: HTTP 500")) << broken.err;
  EXPECT_NE(broken.out.find("no file written"), std::string::npos) << broken.out;
  expect_no_file_named("broken.mbtiles");
}

TEST_F(PackageCommandTest, AnExistingFileNeedsForceAndAFailedExportLeavesNoFile) {
  // The content is not even a database: the refusal rests on the file's existence alone, and the
  // bytes must be left as they were.
  write_file(path("kept.mbtiles"), "not to be lost");
  ProcessResult refused = export_from(0, "kept.mbtiles", {"--zooms", "0"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Error: kept.mbtiles exists; --force replaces it\n");
  EXPECT_EQ(read_file(path("kept.mbtiles")), "not to be lost");
  ProcessResult forced = export_from(0, "kept.mbtiles", {"--zooms", "0", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(tiles_of(path("kept.mbtiles")).size(), 1u);

  // No service: the export gives up and writes nothing.
  ProcessResult down = run({"--export", "down.mbtiles", "--url", "http://127.0.0.1:1", "--bbox",
                            "-180,-85,180,85", "--zooms", "0-3"});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_NE(down.err.find("Error: 20 requests in a row got no answer"), std::string::npos)
      << down.err;
  EXPECT_FALSE(fs::exists(path("down.mbtiles")));

  // Interrupted while the upstream is slow: no file that looks whole, nor a partial one.
  upstream_.clear_requests();
  // Zoom 9 is not scripted, so the tiles of slow.txt get this default answer, each after 300 ms.
  upstream_.set_default(
      Answer{Answer::Kind::Respond, 200, png(9, 9, 9), {}, std::chrono::milliseconds(300)});
  write_file(path("slow.txt"), "9/1/1\n9/1/2\n9/1/3\n9/1/4\n9/1/5\n9/1/6\n9/1/7\n9/1/8\n");
  ServiceProcess slow({"--export", "slow.mbtiles", "--url", url(0), "--tiles", "slow.txt"},
                      dir_.path(), {}, quillmap_seed_binary());
  // The signal has to arrive while a tile is being fetched, so the test waits until the upstream
  // has seen a request. With eight slow tiles the export is then far from done.
  ASSERT_TRUE(upstream_.wait_for_requests(1));
  slow.send_signal(SIGINT);
  ProcessResult stopped = slow.wait();
  EXPECT_EQ(stopped.exit_code, 1) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("no file written"), std::string::npos) << stopped.out;
  expect_no_file_named("slow.mbtiles");
}

// A file of the given SQL, as a writer elsewhere might have made it.
void make_file(const fs::path& path, const std::string& sql) {
  // Closes the connection on return, so the file is complete before the command opens it.
  Db db(path);
  db.exec(sql);
}

// The least that loads: both tables, a png format and one tile at 0/0/0, with no index. Bad files
// built on it differ in a single point, so each refusal has one possible cause. The tile is nine
// bytes long, the eight of the PNG signature and one more, which the size check further down
// counts on.
const std::string kGoodSchema =
    "CREATE TABLE metadata (name TEXT, value TEXT);"
    "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data "
    "BLOB);"
    "INSERT INTO metadata VALUES ('name', 'x'), ('format', 'png');"
    "INSERT INTO tiles VALUES (0, 0, 0, x'89504E470D0A1A0A00');";

// Each file is refused with a reason that names its flaw. Most of them also hold the good tile at
// 0/0/0, so finding no rows in the node afterwards shows that the whole file is checked before the
// first tile is sent.
TEST_F(PackageCommandTest, BadFilesAreRefusedWholeAndChangeNothing) {
  write_file(path("text.mbtiles"), "z/x/y\nnot a database at all, but long enough to look at\n");
  make_file(path("empty.mbtiles"), "CREATE TABLE other (a);");
  make_file(path("jpg.mbtiles"),
            kGoodSchema + "UPDATE metadata SET value = 'jpg' WHERE name = 'format';");
  make_file(path("no-format.mbtiles"), kGoodSchema + "DELETE FROM metadata WHERE name = 'format';");
  make_file(path("not-png.mbtiles"),
            kGoodSchema + "INSERT INTO tiles VALUES (2, 1, 1, x'FFD8FFE000104A464946');");
  make_file(path("zoom20.mbtiles"),
            kGoodSchema + "INSERT INTO tiles VALUES (20, 0, 0, x'89504E470D0A1A0A');");
  // Zoom 2 has columns 0-3, so 4 is the first one outside.
  make_file(path("column.mbtiles"),
            kGoodSchema + "INSERT INTO tiles VALUES (2, 4, 0, x'89504E470D0A1A0A');");
  make_file(path("negative.mbtiles"),
            kGoodSchema + "INSERT INTO tiles VALUES (2, 0, -1, x'89504E470D0A1A0A');");
  // SQLite keeps text that is no number as text even in an INTEGER column, so the reader cannot
  // take the declared type for granted.
  make_file(path("text-zoom.mbtiles"),
            kGoodSchema + "INSERT INTO tiles VALUES ('two', 0, 0, x'89504E470D0A1A0A');");
  // One byte more than the admin listener reads in a request.
  make_file(path("large.mbtiles"),
            kGoodSchema + fmt::format("INSERT INTO tiles VALUES (2, 1, 1, "
                                      "CAST(x'89504E470D0A1A0A' || zeroblob({}) AS BLOB));",
                                      kAdminBodyLimit - 8 + 1));
  struct Case {
    std::string file;
    std::string reason;
  };
  // In the messages a tile's address is in XYZ, with the file's own columns after it: tile_row 1
  // at zoom 2 is y = 3 - 1 = 2. The large tile has 8 + (16777216 - 8 + 1) = 16777217 bytes.
  for (const Case& c : {
           Case{"text.mbtiles", "not an MBTiles file: file is not a database"},
           Case{"empty.mbtiles", "not an MBTiles file: no metadata and tiles tables"},
           Case{"jpg.mbtiles", "the tiles' format is \"jpg\"; only png tiles can be loaded"},
           Case{"no-format.mbtiles", "the metadata names no format; only png tiles can be loaded"},
           Case{"not-png.mbtiles",
                "tile 2/1/2 (zoom_level 2, tile_column 1, tile_row 1) is not a PNG"},
           Case{"zoom20.mbtiles",
                "a tile at zoom_level 20, tile_column 0, tile_row 0 is outside zooms 0-19 or "
                "their columns and rows"},
           Case{"column.mbtiles",
                "a tile at zoom_level 2, tile_column 4, tile_row 0 is outside zooms 0-19 or "
                "their columns and rows"},
           Case{"negative.mbtiles",
                "a tile at zoom_level 2, tile_column 0, tile_row -1 is outside zooms 0-19 or "
                "their columns and rows"},
           Case{"text-zoom.mbtiles",
                "a tile at zoom_level 'two', tile_column 0, tile_row 0 is outside zooms 0-19 or "
                "their columns and rows"},
           Case{"large.mbtiles",
                "tile 2/1/2 (zoom_level 2, tile_column 1, tile_row 1) is 16777217 bytes, more "
                "than the 16777216 the admin listener takes in one request"},
       }) {
    ProcessResult r = import_into(1, c.file);
    EXPECT_EQ(r.exit_code, 1) << c.file;
    // The whole of standard error is compared, so a second complaint or a progress line would fail
    // the case.
    EXPECT_EQ(r.err, "Error: " + c.file + ": " + c.reason + "; nothing was loaded\n") << c.file;
    EXPECT_EQ(r.out, "") << c.file;
  }
  ProcessResult missing = import_into(1, "missing.mbtiles");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: cannot open missing.mbtiles")) << missing.err;
  EXPECT_EQ(rows(1), 0u);

  // A tile of the largest size passes the check.
  make_file(path("limit.mbtiles"),
            kGoodSchema + "INSERT INTO tiles VALUES (2, 1, 1, x'89504E470D0A1A0A0000');");
  auto limit = MbtilesReader::open(path("limit.mbtiles"));
  ASSERT_TRUE(limit.has_value());
  // Asks the reader directly, with a small limit in place of the real one. The tiles are 9 and 10
  // bytes long: a limit of 10 admits both and returns their number, while 9 refuses the larger.
  EXPECT_EQ((*limit)->check(10), 2u);
  EXPECT_FALSE((*limit)->check(9).has_value());

  // A good file of another writer loads.
  make_file(path("good.mbtiles"), kGoodSchema);
  ProcessResult good = import_into(1, "good.mbtiles");
  EXPECT_EQ(good.exit_code, 0) << good.err;
  // The single tile of kGoodSchema, and the first row this node gets in the test.
  EXPECT_EQ(rows(1), 1u);
}

// Answers that every tile would get end the import: at once for a refused
// request or a layer the service lacks, after kGiveUpAfterFailures in a row
// for any other failure.
TEST_F(PackageCommandTest, ImportStopsOnAnswersEveryTileWouldGet) {
  write_two_layer_config();
  // 39 generated tiles in columns 1-39 of zoom 6 join the one at 0/0/0. Forty is twice the 20
  // failures in a row that end an import, so stopping early can be told from running out of tiles.
  make_file(path("forty.mbtiles"),
            kGoodSchema +
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 39) "
                "INSERT INTO tiles SELECT 6, i, 0, x'89504E470D0A1A0A' FROM n;");
  FakeUpstream admin_stub;
  std::string stub = "127.0.0.1:" + std::to_string(admin_stub.port());
  struct Case {
    std::string layer;
    std::string admin;
    Answer answer;      // the stub's, when admin is the stub
    std::string err;    // the end of standard error
    std::size_t lines;  // of standard error, at least
    std::size_t most;   // and at most
  };
  // The first two answers end the import with a single line. With the 500, twenty failed tiles
  // give a line each and the final error makes 21; up to three more are allowed for requests still
  // in flight when the import gives up.
  for (const Case& c : {
           Case{"b",
                admin(1),
                {},
                "Error: cannot load into layer \"b\": HTTP 404: no layer \"b\"\n",
                1,
                1},
           Case{"a", stub,
                Answer{Answer::Kind::Respond,
                       401,
                       R"({"error":"missing or wrong admin token"})",
                       {},
                       {}},
                "Error: cannot load into layer \"a\": HTTP 401: missing or wrong admin token\n", 1,
                1},
           Case{
               "a", stub,
               Answer{Answer::Kind::Respond, 500, R"({"error":"store failed: disk full"})", {}, {}},
               "Error: 20 requests in a row failed, the last: HTTP 500: store failed: disk "
               "full\n",
               21, 24},
       }) {
    admin_stub.set_default(c.answer);
    ProcessResult r = run(
        {"-c", "two.toml", "--layer", c.layer, "--import", "forty.mbtiles", "--admin", c.admin});
    EXPECT_EQ(r.exit_code, 1) << c.err << r.out << r.err;
    // Only the end is compared, since lines for single tiles may come before the final error.
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    auto lines = static_cast<std::size_t>(std::ranges::count(r.err, '\n'));
    EXPECT_GE(lines, c.lines) << r.err;
    EXPECT_LE(lines, c.most) << r.err;
  }
  // Node 1 was asked only for layer "b", which it lacks; the other cases went to the stub. Its
  // layer "a" must have stayed empty.
  EXPECT_EQ(rows(1), 0u);
}

}  // namespace
}  // namespace quillmap::test
