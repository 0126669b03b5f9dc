#include "storage/open_tile_files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace quillmap {

OpenTileFiles::OpenTileFiles(std::size_t capacity)
    : shard_capacity_((capacity + kShards - 1) / kShards) {
  for (std::size_t i = 0; i < kShards; ++i) {
    auto shard = std::make_unique<Shard>();
    MutexLock lock(shard->mutex);
    // A third of the slots stay free, which keeps the probe runs short.
    if (shard_capacity_ > 0) shard->slots.resize(shard_capacity_ + shard_capacity_ / 2 + 1);
    shards_.push_back(std::move(shard));
  }
}

OpenTileFiles::~OpenTileFiles() {
  for (auto& shard : shards_) {
    MutexLock lock(shard->mutex);
    for (Slot& slot : shard->slots) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
  }
}

std::size_t OpenTileFiles::home_of(const Shard& shard, std::uint8_t z, std::uint32_t x,
                                   std::uint32_t y) {
  std::uint64_t h = ((std::uint64_t{x} << 32 | y) ^ std::uint64_t{z} << 59) * 0x9e3779b97f4a7c15ull;
  return static_cast<std::size_t>((h >> 32) % shard.slots.size());
}

std::optional<std::size_t> OpenTileFiles::find(const Shard& shard, std::uint8_t z, std::uint32_t x,
                                               std::uint32_t y) {
  for (std::size_t i = home_of(shard, z, x, y);; i = (i + 1) % shard.slots.size()) {
    const Slot& slot = shard.slots[i];
    if (slot.fd < 0) return std::nullopt;
    if (slot.x == x && slot.y == y && slot.z == z) return i;
  }
}

void OpenTileFiles::erase(Shard& shard, std::size_t index) {
  const std::size_t n = shard.slots.size();
  ::close(shard.slots[index].fd);
  shard.slots[index] = Slot{};
  --shard.count;
  // Moves back each later slot of the run that may live in the gap, so that
  // every kept tile stays reachable from its home slot.
  std::size_t gap = index;
  for (std::size_t i = (index + 1) % n; shard.slots[i].fd >= 0; i = (i + 1) % n) {
    std::size_t home = home_of(shard, shard.slots[i].z, shard.slots[i].x, shard.slots[i].y);
    bool home_after_gap = gap <= i ? (gap < home && home <= i) : (gap < home || home <= i);
    if (home_after_gap) continue;
    shard.slots[gap] = shard.slots[i];
    shard.slots[i] = Slot{};
    gap = i;
  }
}

void OpenTileFiles::evict_one(Shard& shard) {
  const std::size_t n = shard.slots.size();
  for (;; shard.hand = (shard.hand + 1) % n) {
    Slot& slot = shard.slots[shard.hand];
    if (slot.fd < 0) continue;
    if (slot.used_since_kept) {
      slot.used_since_kept = false;
      continue;
    }
    erase(shard, shard.hand);
    return;
  }
}

OpenTileFiles::Shard& OpenTileFiles::shard_of(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  return *shards_[(x ^ y ^ z) % kShards];
}

std::optional<std::string> OpenTileFiles::read(const TileMeta& row) {
  if (shard_capacity_ == 0) return std::nullopt;
  Shard& shard = shard_of(row.z, row.x, row.y);
  MutexLock lock(shard.mutex);
  std::optional<std::size_t> index = find(shard, row.z, row.x, row.y);
  if (!index) return std::nullopt;
  Slot& slot = shard.slots[*index];
  struct stat st {};
  if (slot.fetched_at != row.fetched_at || slot.file_size != row.file_size ||
      ::fstat(slot.fd, &st) != 0 || st.st_nlink == 0 || st.st_size != row.file_size) {
    erase(shard, *index);
    return std::nullopt;
  }
  std::string data;
  auto whole = read_cached(slot.fd, static_cast<std::size_t>(st.st_size), data);
  if (!whole || !*whole) {
    if (!whole) erase(shard, *index);
    return std::nullopt;  // not all in the page cache: the caller reads it off the event loop
  }
  slot.used_since_kept = true;
  return data;
}

void OpenTileFiles::keep(const TileMeta& row, UniqueFd fd) {
  if (shard_capacity_ == 0) return;
  Shard& shard = shard_of(row.z, row.x, row.y);
  MutexLock lock(shard.mutex);
  if (auto kept = find(shard, row.z, row.x, row.y)) erase(shard, *kept);
  if (shard.count >= shard_capacity_) evict_one(shard);
  std::size_t i = home_of(shard, row.z, row.x, row.y);
  while (shard.slots[i].fd >= 0) i = (i + 1) % shard.slots.size();
  shard.slots[i] = Slot{fd.release(), row.z, false, row.x, row.y, row.fetched_at, row.file_size};
  ++shard.count;
}

void OpenTileFiles::drop(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  if (shard_capacity_ == 0) return;
  Shard& shard = shard_of(z, x, y);
  MutexLock lock(shard.mutex);
  if (auto kept = find(shard, z, x, y)) erase(shard, *kept);
}

std::size_t OpenTileFiles::size() const {
  std::size_t total = 0;
  for (const auto& shard : shards_) {
    MutexLock lock(shard->mutex);
    total += shard->count;
  }
  return total;
}

std::size_t OpenTileFiles::descriptor_budget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxBudget;
  }
  return std::min<std::size_t>(kMaxBudget, static_cast<std::size_t>(limit.rlim_cur / 2));
}

}  // namespace quillmap
