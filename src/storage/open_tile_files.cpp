#include "storage/open_tile_files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

namespace quillmap {

OpenTileFiles::OpenTileFiles(std::size_t capacity, LayerLayout layout, SteadyClock now)
    : table_(capacity), layout_(std::move(layout)), now_(std::move(now)) {}

std::optional<std::string> OpenTileFiles::read(const TileMeta& row) {
  std::optional<std::string> bytes;
  table_.visit({row.z, row.x, row.y}, [&](Kept& kept) {
    if (kept.fetched_at != row.fetched_at || kept.file_size != row.file_size) {
      return TileTable<Kept>::Erase;
    }
    auto now = now_();
    if (now - kept.checked >= kRecheckAfter) {
      struct stat st {};
      std::string path = layout_.tile_file(row.z, row.x, row.y);
      if (::stat(path.c_str(), &st) != 0 || st.st_dev != kept.device || st.st_ino != kept.inode ||
          st.st_size != row.file_size) {
        return TileTable<Kept>::Erase;
      }
      kept.checked = now;
    }
    std::string data;
    auto whole = read_cached(kept.fd.get(), static_cast<std::size_t>(row.file_size), data);
    if (!whole) return TileTable<Kept>::Erase;
    // Not all in the page cache: the caller reads it off the event loop.
    if (*whole) bytes = std::move(data);
    return TileTable<Kept>::Keep;
  });
  return bytes;
}

OpenTileFiles::Stamp OpenTileFiles::stamp(std::uint8_t z, std::uint32_t x, std::uint32_t y) const {
  return table_.stamp({z, x, y});
}

void OpenTileFiles::keep(const TileMeta& row, UniqueFd fd, Stamp stamp) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0 || st.st_size != row.file_size) return;
  table_.fill({row.z, row.x, row.y}, stamp,
              Kept{std::move(fd), row.fetched_at, row.file_size, st.st_dev, st.st_ino, now_()});
}

void OpenTileFiles::drop(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  table_.erase({z, x, y});
}

std::size_t OpenTileFiles::descriptor_budget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxBudget;
  }
  return std::min<std::size_t>(kMaxBudget, static_cast<std::size_t>(limit.rlim_cur / 2));
}

}  // namespace quillmap
