#include "upkeep/rowless_file_removal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/file_io.hpp"
#include "storage/cache_layout.hpp"
#include "storage/tile_rows.hpp"

namespace quillmap {
namespace {

// Puts a parked file back under its name unless a later store's file stands
// there already; then the parked one is outdated and goes. When it can be put
// neither back nor aside, it stays parked.
void put_back(int dir, const char* parked, const char* name, const RowlessFileHooks& hooks) {
  if (hooks.rename_noreplace(dir, parked, name) == 0) return;
  if (errno != EEXIST) {
    // Some file systems lack the call (EINVAL) and some sandboxes refuse it
    // (ENOSYS, EPERM); a hard link refuses to replace as well.
    if (hooks.link(dir, parked, name) != 0 && errno != EEXIST) return;
  }
  ::unlinkat(dir, parked, 0);
}

}  // namespace

int RowlessFileHooks::rename_noreplace_at(int dir, const char* from, const char* to) {
  return ::renameat2(dir, from, dir, to, RENAME_NOREPLACE);
}

int RowlessFileHooks::link_at(int dir, const char* from, const char* to) {
  return ::linkat(dir, from, dir, to, 0);
}

std::optional<std::uint64_t> remove_rowless_tile_file(
    const LayerState& layer, int dir_fd, const char* name, TileKey tile,
    const std::function<bool()>& no_row, const std::function<bool(const struct stat&)>& removable,
    const RowlessFileHooks& hooks) {
  std::string parked = temporary_file_name(name);
  if (::renameat(dir_fd, name, dir_fd, parked.c_str()) != 0) return std::nullopt;
  layer.open_files->drop(tile.z, tile.x, tile.y);
  if (hooks.parked) hooks.parked(tile.z, tile.x, tile.y);
  struct stat st {};
  bool remove = ::fstatat(dir_fd, parked.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && (!removable || removable(st)) &&
                !layer.stores_in_flight->contains(tile.z, tile.x, tile.y) && no_row();
  if (remove && ::unlinkat(dir_fd, parked.c_str(), 0) == 0) {
    return static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  }
  put_back(dir_fd, parked.c_str(), name, hooks);
  return std::nullopt;
}

std::optional<std::uint64_t> remove_rowless_tile_file(const LayerState& layer, TileKey tile,
                                                      const RowlessFileHooks& hooks) {
  std::filesystem::path file = layer.layout.tile_file(tile.z, tile.x, tile.y);
  UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  auto no_row = [&] {
    auto row = layer.db->scan(
        [&](sqlite::Connection& c) { return get_tile_meta(c, tile.z, tile.x, tile.y); });
    return row && !row->has_value();
  };
  std::string name = file.filename().string();
  return remove_rowless_tile_file(layer, dir.get(), name.c_str(), tile, no_row, {}, hooks);
}

}  // namespace quillmap
