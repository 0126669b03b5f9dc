// Open descriptors of recently read tile files, so that a hit reads its file
// without the open (and its walk down the cache's directories) and the close.
//
// A kept descriptor is used only for the row it was kept with (fetched_at and
// file_size), and at most kRecheckAfter after the last check that the tile's
// path still names its file (device and inode) with file_size bytes. Tile files
// are never changed in place by this process: a store renames a new file over
// the old one, eviction and purge unlink it, and each drops the tile's
// descriptor before and after changing the file; a keep stamped before such a
// drop is refused, so a read that opened the old file cannot keep it after.
// What another process does to a file (a replace, a truncation, a removal, a
// move) is seen at the next read after kRecheckAfter has passed.
//
//   if (auto bytes = files.read(row)) return *bytes;
//   auto stamp = files.stamp(z, x, y);
//   ... open the path, read it whole ...
//   files.keep(row, std::move(fd), stamp);
//
// Bounded: at most capacity descriptors; when full, one not used since it was
// kept (or since the clock hand last passed it) is closed; capacity 0 keeps
// none. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "storage/cache_layout.hpp"
#include "storage/tile_rows.hpp"
#include "storage/tile_table.hpp"

namespace quillmap {

class OpenTileFiles {
 private:
  struct Kept {
    UniqueFd fd;
    std::int64_t fetched_at = 0;
    std::int64_t file_size = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::chrono::steady_clock::time_point checked;  // the path last named this file
  };

 public:
  // How long a kept descriptor is trusted without a look at its path.
  static constexpr std::chrono::seconds kRecheckAfter{1};
  using Stamp = TileTable<Kept>::Stamp;

  // Where descriptors of files found replaced or removed are closed: closing
  // the last descriptor of an unlinked file frees its blocks, which may wait for
  // the disk. The default closes them at once.
  using Retire = std::function<void(UniqueFd)>;

  // At most capacity descriptors of the files of layout's layer; now paces the
  // rechecks.
  OpenTileFiles(std::size_t capacity, LayerLayout layout, SteadyClock now = steady_now,
                Retire retire = {});
  OpenTileFiles(const OpenTileFiles&) = delete;
  OpenTileFiles& operator=(const OpenTileFiles&) = delete;

  // The tile's bytes through its kept descriptor, when one passes the checks
  // above and the page cache holds the whole file; nothing otherwise (a
  // descriptor that failed a check is closed): then read the file by its path.
  // Never waits for the disk; the recheck is one stat of the path.
  std::optional<std::string> read(const TileMeta& row);

  // To take before opening the tile's file for keep().
  Stamp stamp(std::uint8_t z, std::uint32_t x, std::uint32_t y) const;

  // Keeps fd, an open descriptor of the tile's file whose whole content was
  // just read and matched row, in place of any kept before; unless the tile
  // was dropped since stamp was taken, or the file is no longer linked or
  // holds another size than row's (then fd is closed).
  void keep(const TileMeta& row, UniqueFd fd, Stamp stamp);

  // Closes the tile's kept descriptor, if any; refuses keeps stamped before.
  void drop(std::uint8_t z, std::uint32_t x, std::uint32_t y);

  // Closes up to n kept descriptors, for an open that found none left.
  void shed(std::size_t n) { table_.shed(n); }

  std::size_t size() const { return table_.size(); }

  // The descriptors the service may keep in all, given the process's limit on
  // open descriptors and the `in_use` open already (the databases'): half of
  // what is left, at most kMaxBudget, so that clients and upstream transfers
  // keep the rest.
  static constexpr std::size_t kMaxBudget = 16384;
  static std::size_t descriptor_budget(std::size_t in_use);

 private:
  TileTable<Kept> table_;
  LayerLayout layout_;
  SteadyClock now_;
  Retire retire_;
};

}  // namespace quillmap
