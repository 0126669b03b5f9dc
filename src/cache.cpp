/*
 * Keeps map tiles as PNG files on disk, with a database row for the time and size of a stored
 * tile. Storing writes the file first and then the row; reading goes to the file alone; eviction
 * takes candidates from the database and removes file and row. File contents are read and written
 * through run_blocking() on the layer's blocking executor, while database work goes through
 * Database::locked(). AppState::create() builds the layers that these methods work on.
 */
#include "cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "file_io.hpp"
#include "log.hpp"

namespace quillmap {
namespace {

constexpr std::string_view kLogTarget = "quillmap::cache";
constexpr std::int64_t kEvictionBatch = 500;

// Call it straight after the failed system call, before another one can overwrite errno.
std::error_code last_errno() {
  return {errno, std::system_category()};
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal that arrives before anything was written is no failure; the same data is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(last_errno());
    // write() may take just part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// A name in the tile's directory that no tile request can ever ask for.
std::filesystem::path temporary_path(const std::filesystem::path& path) {
  // The process id keeps processes that share the directory apart, and the atomic counter keeps
  // threads and repeated writes of one tile apart. The name stays in the tile's own directory
  // because rename() replaces a file atomically only within one file system.
  static std::atomic<std::uint64_t> counter = 0;
  return path.parent_path() /
         fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), counter++);
}

// Creates the directories, writes a temporary file beside the tile and renames
// it over the tile's path, so readers see the old file or the new one, whole.
Result<void> write_tile_file(const std::filesystem::path& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return os_error(ec);
  std::filesystem::path temp = temporary_path(path);
  // O_EXCL makes the open fail if the name already exists, so a file that another writer has open
  // is never shared.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(last_errno());
  Result<void> written = write_all(fd, data);
  // The descriptor is closed whether or not the write worked. A close error counts only if there
  // was none before, so the first cause is what the caller sees.
  if (::close(fd) != 0 && written) written = os_error(last_errno());
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = os_error(last_errno());
  // Any failure after the open removes the temporary file; the tile's old file, if there is one,
  // stays in place.
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace

std::filesystem::path LayerState::tile_path(std::uint8_t z, std::uint32_t x,
                                            std::uint32_t y) const {
  return tile_dir / std::to_string(z) / std::to_string(x) / (std::to_string(y) + ".png");
}

bool LayerState::is_fresh(const TileMeta& meta, std::int64_t ttl_secs) const {
  // The tile is stale once its age reaches the limit: with a ttl of 3600, an age of 3599 is fresh
  // and 3600 is not.
  std::int64_t age = clock() - meta.fetched_at;
  return age < ttl_secs;
}

boost::asio::awaitable<Result<std::optional<Bytes>>> LayerState::read_tile(std::uint8_t z,
                                                                           std::uint32_t x,
                                                                           std::uint32_t y) const {
  std::filesystem::path path = tile_path(z, x, y);
  std::error_code ec;
  // A missing tile, or a path that cannot be checked, is an empty optional and not an error; a
  // failure in the read below is returned as one.
  if (!std::filesystem::exists(path, ec) || ec) co_return std::optional<Bytes>{};
  auto read = [path = std::move(path)]() -> Result<std::string> {
    auto data = read_whole_file(path);
    if (!data) return os_error(data.error());
    return std::move(*data);
  };
  Result<std::string> data = co_await run_blocking(blocking, std::move(read));
  if (!data) co_return std::unexpected(data.error());
  co_return std::optional<Bytes>{make_bytes(std::move(*data))};
}

boost::asio::awaitable<Result<void>> LayerState::store_tile(std::uint8_t z, std::uint32_t x,
                                                            std::uint32_t y, Bytes data) const {
  // The lambda captures data by copy, because data->size() is still needed after the write has
  // finished.
  auto write = [path = tile_path(z, x, y), data] { return write_tile_file(path, *data); };
  Result<void> written = co_await run_blocking(blocking, std::move(write));
  // A failed write returns before the database is touched, so no row records a file that was not
  // stored. The layer must outlive this wait, as clock and db are used after it.
  if (!written) co_return written;
  std::int64_t now = clock();
  auto size = static_cast<std::int64_t>(data->size());
  co_return db->locked(
      [&](sqlite::Connection& c) { return write_tile_row(c, z, x, y, now, size); });
}

boost::asio::awaitable<Result<void>> LayerState::evict_lru_to_limit(
    std::uint64_t limit_bytes) const {
  auto total = db->locked([](sqlite::Connection& c) { return total_cache_bytes(c); });
  if (!total) co_return std::unexpected(total.error());
  // A negative total would turn into a huge number in the unsigned cast, so it counts as 0.
  auto total_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0));
  if (total_bytes <= limit_bytes) co_return ok();
  std::uint64_t to_free = total_bytes - limit_bytes;

  // Candidates are fetched once per call, so a call can end with the cache still above the limit;
  // a later call carries on from there.
  auto candidates =
      db->locked([](sqlite::Connection& c) { return list_lru_candidates(c, kEvictionBatch); });
  if (!candidates) co_return std::unexpected(candidates.error());

  std::uint64_t freed = 0;
  std::uint64_t evicted = 0;
  for (const TileMeta& tile : *candidates) {
    // Tested before a tile is removed, so the last one may free more than needed: with 100 bytes
    // to free and tiles of 60 bytes, two go and 120 are freed.
    if (freed >= to_free) break;
    auto remove = [path = tile_path(tile.z, tile.x, tile.y)] {
      std::error_code ignored;  // a file already gone, or not removable, still loses its row
      std::filesystem::remove(path, ignored);
      return true;
    };
    co_await run_blocking(blocking, std::move(remove));
    // The database is locked anew for this one row, not across the wait for the file removal
    // above.
    auto deleted = db->locked(
        [&](sqlite::Connection& c) { return delete_tile_row(c, tile.z, tile.x, tile.y); });
    if (!deleted) co_return deleted;
    freed += static_cast<std::uint64_t>(std::max<std::int64_t>(tile.file_size, 0));
    ++evicted;
  }
  if (evicted > 0) {
    // Whole mebibytes, rounded down, so a run that frees less than one logs 0.
    log::info(kLogTarget, "Evicted LRU tiles",
              {{"evicted", evicted}, {"freed_mb", freed / 1048576}});
  }
  co_return ok();
}

Result<AppState> AppState::create(std::shared_ptr<const Config> config,
                                  std::shared_ptr<HttpClient> client, BlockingExecutor blocking) {
  auto layers = std::make_shared<LayerMap>();
  for (const auto& [name, layer_config] : config->layers) {
    std::filesystem::path tile_dir = config->layer_cache_dir(name);
    std::error_code ec;
    std::filesystem::create_directories(tile_dir, ec);
    // One layer that cannot be set up makes the whole creation fail; the layers already built are
    // released with the local map.
    if (ec) return os_error(ec);
    auto connection = open_db(config->layer_db_path(name));
    if (!connection) return std::unexpected(connection.error());
    auto db = std::make_shared<Database>(std::move(*connection));
    auto layer = std::make_shared<LayerState>(
        LayerState{std::move(db), std::move(tile_dir), layer_config, blocking, unix_now});
    layers->emplace(name, std::move(layer));
    log::info(kLogTarget, fmt::format("Layer '{}': upstream={}", name, layer_config.upstream_url));
  }
  // config is moved only here, after the loop, which uses references into it.
  return AppState{std::move(layers), std::move(config), std::move(client)};
}

}  // namespace quillmap
