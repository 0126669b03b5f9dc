#include "upkeep/sweep.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/in_process_service.hpp"
#include "support/log_capture.hpp"
#include "support/run_coro.hpp"
#include "support/temp_files.hpp"

namespace quillmap {
namespace {

using namespace std::chrono_literals;

class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = std::make_shared<const Config>(
        test::test_config(dir_.path() / "cache", {{"base", "u", {}}}));
    state_ = *AppState::create(config, nullptr, pool_.get_executor());
  }

  std::filesystem::path tile_dir() { return dir_.path() / "cache/base"; }

  // A file written by a run that ended an hour ago.
  void plant_old(const std::filesystem::path& relative, std::size_t size) {
    test::write_file(tile_dir() / relative, std::string(size, 'o'));
    std::filesystem::last_write_time(tile_dir() / relative,
                                     std::filesystem::file_time_type::clock::now() - 1h);
  }

  void sweep() {
    Sweeper sweeper(state_.layers, started_, {.step = 2, .pause = 0ms, .slack = 1s});
    sweeper.wait();
  }

  bool exists(const std::filesystem::path& relative) {
    return std::filesystem::exists(tile_dir() / relative);
  }

  test::TempDir dir_;
  boost::asio::thread_pool pool_{2};
  AppState state_;
  test::LogCapture logs_;
  std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
};

TEST_F(SweepTest, RemovesOldLeftoversOnlyAndLogsOneLine) {
  const std::string ours = ".6.png.77.0123456789abcdef.0.tmp";  // an earlier run's
  plant_old(".4.png.77.0.tmp", 10);                             // named as before run-unique names
  plant_old(std::filesystem::path("5/3") / ours, 20);
  plant_old("5/3/.4.png.77.0.tmp", 30);
  plant_old("5/3/5.png", 100);  // renamed into place, row never committed
  plant_old("12/4000/9.png", 1000);
  plant_old("5/3/7.png", 7);
  LayerState& layer = *state_.layers->at("base");
  ASSERT_TRUE(
      layer.db->locked([](sqlite::Connection& c) { return write_tile_row(c, 5, 3, 7, 1, 7); }));
  for (const char* other : {"5/3/notes.txt", "5/3/007.png", "5/03/1.png", "05/3/1.png"}) {
    plant_old(other, 1);
  }
  // Files of this run: a store in progress, before and after its rename; this
  // run's temporary names stay whatever their age.
  test::write_file(tile_dir() / "5/3/8.png", "new");
  const std::string in_progress = temporary_file_name("9.png");
  plant_old(std::filesystem::path("5/3") / in_progress, 3);

  sweep();

  EXPECT_TRUE(exists(".4.png.77.0.tmp"));  // not where a store writes
  for (auto gone :
       {std::filesystem::path("5/3") / ours, std::filesystem::path("5/3/.4.png.77.0.tmp"),
        std::filesystem::path("5/3/5.png"), std::filesystem::path("12/4000/9.png")}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  for (const char* kept :
       {"5/3/7.png", "5/3/8.png", "5/3/notes.txt", "5/3/007.png", "5/03/1.png", "05/3/1.png"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
  EXPECT_TRUE(exists(std::filesystem::path("5/3") / in_progress));
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tile_dir() / "5/3"))
    ++entries;
  EXPECT_EQ(entries, 5u);  // 7.png, 8.png, 9.png's temporary file, notes.txt, 007.png
  EXPECT_TRUE(exists("meta.db"));

  auto lines = logs_.matching({"quillmap::sweep"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      " INFO quillmap::sweep: Removed leftover files layer=base removed=4 freed_bytes=1150\n"))
      << lines[0];

  sweep();  // nothing left to remove: no line
  EXPECT_EQ(logs_.matching({"quillmap::sweep"}).size(), 1u);
}

TEST_F(SweepTest, StoredTilesAndTheirDirectoriesStay) {
  LayerState& layer = *state_.layers->at("base");
  ASSERT_TRUE(test::run_coro(layer.store_tile(3, 2, 1, make_bytes("tile"))));
  std::filesystem::last_write_time(layer.layout.tile_file(3, 2, 1),
                                   std::filesystem::file_time_type::clock::now() - 1h);
  plant_old("3/2/0.png", 5);
  sweep();
  EXPECT_EQ(test::read_file(layer.layout.tile_file(3, 2, 1)), "tile");
  EXPECT_FALSE(exists("3/2/0.png"));
  EXPECT_TRUE(std::filesystem::is_directory(tile_dir() / "3/2"));
}

// A store renames its file into place before its row commits. Whatever the file
// times say (a wall clock stepped back, times from another machine's clock), the
// sweep leaves the file of a store in flight alone.
TEST_F(SweepTest, StoreInFlightKeepsItsFileWhateverTheClocksSay) {
  LayerState& layer = *state_.layers->at("base");
  test::write_file(layer.layout.tile_file(4, 1, 1), "stored, row not yet committed");
  test::write_file(layer.layout.tile_file(4, 1, 2), "left by a killed run");
  const auto cutoff = std::chrono::system_clock::now() + 1h;  // every file looks old
  {
    auto storing = layer.stores_in_flight->enter(4, 1, 1);
    sweep_layer("base", layer, cutoff, 1, [] { return true; });
  }
  EXPECT_EQ(test::read_file(layer.layout.tile_file(4, 1, 1)), "stored, row not yet committed");
  EXPECT_FALSE(exists("4/1/2.png"));
  EXPECT_FALSE(layer.stores_in_flight->contains(4, 1, 1));
  sweep_layer("base", layer, cutoff, 1, [] { return true; });  // the store is over, no row came
  EXPECT_FALSE(exists("4/1/1.png"));
}

// A store that begins just after the sweep took its file aside gets it back; when
// putting it back fails, the file is kept (parked under this run's name), never
// removed, unless a newer file already stands at the name.
TEST_F(SweepTest, ParkedFileOfAStoreIsNeverRemoved) {
  struct Case {
    const char* name;
    int rename_errno;  // 0: the rename works
    int link_errno;    // 0: the link works
    bool newer_file;   // a later store's file is in place first
    bool back_in_place;
  };
  for (const Case& c : {
           Case{"renamed back", 0, 0, false, true},
           Case{"no renameat2, linked back", EINVAL, 0, false, true},
           Case{"ENOSYS, linked back", ENOSYS, 0, false, true},
           Case{"neither works", ENOSYS, EPERM, false, false},
           Case{"EIO then ENOSPC", EIO, ENOSPC, false, false},
           Case{"a newer file stands", 0, 0, true, false},
       }) {
    SCOPED_TRACE(c.name);
    LayerState& layer = *state_.layers->at("base");
    const std::filesystem::path tile = layer.layout.tile_file(6, 2, 3);
    std::filesystem::remove_all(tile_dir() / "6");
    test::write_file(tile, "the store's");
    std::optional<StoresInFlight::Entry> storing;
    RowlessFileHooks hooks;
    hooks.parked = [&](std::uint8_t z, std::uint32_t x, std::uint32_t y) {
      storing.emplace(layer.stores_in_flight->enter(z, x, y));
      if (c.newer_file) test::write_file(tile, "newer");
    };
    if (c.rename_errno != 0) {
      hooks.rename_noreplace = [&](int, const char*, const char*) {
        errno = c.rename_errno;
        return -1;
      };
    }
    if (c.link_errno != 0) {
      hooks.link = [&](int, const char*, const char*) {
        errno = c.link_errno;
        return -1;
      };
    }
    sweep_layer(
        "base", layer, std::chrono::system_clock::now() + 1h, 1, [] { return true; }, hooks);
    storing.reset();

    std::vector<std::string> contents;
    for (const auto& entry : std::filesystem::directory_iterator(tile.parent_path())) {
      contents.push_back(test::read_file(entry.path()));
    }
    if (c.newer_file) {
      EXPECT_EQ(contents, std::vector<std::string>{"newer"});
    } else if (c.back_in_place) {
      EXPECT_EQ(contents, std::vector<std::string>{"the store's"});
      EXPECT_EQ(test::read_file(tile), "the store's");
    } else {
      EXPECT_EQ(contents, std::vector<std::string>{"the store's"});  // parked, kept
    }
  }
}

}  // namespace
}  // namespace quillmap
