// Removing a tile's file once its row is gone, without ever removing the file of
// a store of the tile that began meanwhile. A store renames its file into place
// before its row commits, so a file without a row may be a store's new file. The
// file is first renamed aside (parked), the tile's kept descriptor dropped, and
// the tile looked at again: a store in flight by now, or a row committed by now,
// means the parked file may be that store's, and it is put back unless a later
// store's file already stands in its place (then the parked one is outdated and
// goes). The sweep, eviction and purge remove tile files this way.
//
//   auto removed = remove_rowless_tile_file(layer, dir_fd, "2.png", {3, 4, 2}, no_row);
//
// Blocks on the file system and the database: call it on a blocking thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "tiles/layer_state.hpp"

namespace quillmap {

// Where tests step into a removal: `parked` runs right after a file is renamed
// aside; the two calls put a parked file back and may be replaced to make them
// fail (each returns 0 or -1 with errno set, as the system calls do).
struct RowlessFileHooks {
  static int rename_noreplace_at(int dir, const char* from, const char* to);
  static int link_at(int dir, const char* from, const char* to);

  std::function<void(std::uint8_t z, std::uint32_t x, std::uint32_t y)> parked;
  std::function<int(int dir, const char* from, const char* to)> rename_noreplace =
      rename_noreplace_at;
  std::function<int(int dir, const char* from, const char* to)> link = link_at;
};

// Parks the tile's file `name` of directory dir_fd and removes it when it is a
// regular file that `removable` accepts (nothing: any), no store of the tile is
// in flight and no_row() still says the tile has no row; otherwise puts it
// back. The bytes removed, or nothing when the file was not there or stayed.
// When it can be put neither back nor aside, it stays parked under a temporary
// name of this run, which nothing removes while the process runs: kept, not lost.
std::optional<std::uint64_t> remove_rowless_tile_file(
    const LayerState& layer, int dir_fd, const char* name, TileKey tile,
    const std::function<bool()>& no_row,
    const std::function<bool(const struct stat&)>& removable = {},
    const RowlessFileHooks& hooks = {});

// The same for the tile's file at its place in the layer's directory, when no_row
// is the layer's database saying so. Errors of the lookup keep the file.
std::optional<std::uint64_t> remove_rowless_tile_file(const LayerState& layer, TileKey tile,
                                                      const RowlessFileHooks& hooks = {});

}  // namespace quillmap
