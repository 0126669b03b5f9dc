#include "storage/open_tile_files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

namespace quillmap {

OpenTileFiles::OpenTileFiles(std::size_t capacity, LayerLayout layout, SteadyClock now,
                             Retire retire)
    : table_(capacity),
      layout_(std::move(layout)),
      now_(std::move(now)),
      retire_(std::move(retire)) {}

std::optional<std::string> OpenTileFiles::read(const TileMeta& row) {
  std::optional<std::string> bytes;
  UniqueFd changed;  // a file replaced or removed behind our back, to close elsewhere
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
        changed = std::move(kept.fd);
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
  if (changed.get() >= 0 && retire_) retire_(std::move(changed));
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

std::size_t OpenTileFiles::descriptor_budget(std::size_t in_use) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxBudget;
  }
  auto total = static_cast<std::size_t>(limit.rlim_cur);
  if (in_use >= total) return 0;
  return std::min<std::size_t>(kMaxBudget, (total - in_use) / 2);
}

}  // namespace quillmap
