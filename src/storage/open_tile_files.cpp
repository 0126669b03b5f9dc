#include "storage/open_tile_files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

namespace quillmap {

OpenTileFiles::OpenTileFiles(std::size_t capacity)
    : shard_capacity_((capacity + kShards - 1) / kShards) {
  for (std::size_t i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<Shard>());
}

std::size_t OpenTileFiles::KeyHash::operator()(const Key& key) const noexcept {
  std::uint64_t h = (std::uint64_t{key.x} << 32 | key.y) * 0x9e3779b97f4a7c15ull;
  return static_cast<std::size_t>(h ^ (h >> 29) ^ key.z);
}

OpenTileFiles::Shard& OpenTileFiles::shard_of(const Key& key) {
  return *shards_[(key.x ^ key.y ^ key.z) % kShards];
}

void OpenTileFiles::erase(Shard& shard, std::list<Entry>::iterator entry) {
  shard.index.erase(entry->key);
  shard.entries.erase(entry);
}

std::optional<std::string> OpenTileFiles::read(const TileMeta& row) {
  if (shard_capacity_ == 0) return std::nullopt;
  Key key{row.z, row.x, row.y};
  Shard& shard = shard_of(key);
  MutexLock lock(shard.mutex);
  auto found = shard.index.find(key);
  if (found == shard.index.end()) return std::nullopt;
  auto entry = found->second;
  struct stat st {};
  if (entry->fetched_at != row.fetched_at || entry->file_size != row.file_size ||
      ::fstat(entry->fd.get(), &st) != 0 || st.st_nlink == 0 || st.st_size != row.file_size) {
    erase(shard, entry);
    return std::nullopt;
  }
  std::string data;
  auto whole = read_cached(entry->fd.get(), static_cast<std::size_t>(st.st_size), data);
  if (!whole || !*whole) {
    if (!whole) erase(shard, entry);
    return std::nullopt;  // not all in the page cache: the caller reads it off the event loop
  }
  shard.entries.splice(shard.entries.begin(), shard.entries, entry);
  return data;
}

void OpenTileFiles::keep(const TileMeta& row, UniqueFd fd) {
  if (shard_capacity_ == 0) return;
  Key key{row.z, row.x, row.y};
  Shard& shard = shard_of(key);
  MutexLock lock(shard.mutex);
  if (auto found = shard.index.find(key); found != shard.index.end()) erase(shard, found->second);
  if (shard.entries.size() >= shard_capacity_) erase(shard, std::prev(shard.entries.end()));
  shard.entries.push_front(Entry{key, std::move(fd), row.fetched_at, row.file_size});
  shard.index.emplace(key, shard.entries.begin());
}

void OpenTileFiles::drop(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  if (shard_capacity_ == 0) return;
  Key key{z, x, y};
  Shard& shard = shard_of(key);
  MutexLock lock(shard.mutex);
  if (auto found = shard.index.find(key); found != shard.index.end()) erase(shard, found->second);
}

std::size_t OpenTileFiles::size() const {
  std::size_t total = 0;
  for (const auto& shard : shards_) {
    MutexLock lock(shard->mutex);
    total += shard->entries.size();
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
