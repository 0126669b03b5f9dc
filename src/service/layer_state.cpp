#include "service/layer_state.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/log.hpp"
#include "service/eviction.hpp"

namespace quillmap {
namespace {

constexpr std::string_view kLogTarget = "quillmap::cache";
constexpr std::int64_t kEvictionBatch = 500;

std::error_code last_errno() {
  return {errno, std::system_category()};
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(last_errno());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Random for each process: a pid alone repeats across container restarts.
std::uint64_t run_token() {
  std::uint64_t token = 0;
  if (::getrandom(&token, sizeof token, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof token)) {
    token =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  return token;
}

// A name in the tile's directory that no tile request can ever ask for.
std::filesystem::path temporary_path(const std::filesystem::path& path) {
  return path.parent_path() / temporary_file_name(path.filename().native());
}

int create_temporary(const std::filesystem::path& temp) {
  return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

// Writes a temporary file beside the tile and renames it over the tile's path,
// so readers see the old file or the new one, whole. The directories are
// created when the tile's directory does not exist yet.
Result<void> write_tile_file(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path temp = temporary_path(path);
  int fd = create_temporary(temp);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return os_error(ec);
    fd = create_temporary(temp);
  }
  if (fd < 0) return os_error(last_errno());
  Result<void> written = write_all(fd, data);
  if (::close(fd) != 0 && written) written = os_error(last_errno());
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = os_error(last_errno());
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace

std::string temporary_file_name(std::string_view file_name) {
  static const std::uint64_t token = run_token();
  static std::atomic<std::uint64_t> counter = 0;
  return fmt::format(".{}.{}.{:016x}.{}.tmp", file_name, ::getpid(), token, counter++);
}

bool is_temporary_file_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  name.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  return digits > 0 && name.substr(digits).starts_with(".png.") &&
         name.size() > digits + std::string_view(".png.").size() + std::string_view("tmp").size();
}

std::filesystem::path LayerState::tile_path(std::uint8_t z, std::uint32_t x,
                                            std::uint32_t y) const {
  return tile_file(z, x, y);
}

std::string LayerState::tile_file(std::uint8_t z, std::uint32_t x, std::uint32_t y) const {
  std::string path = tile_dir.native();
  if (!path.empty() && path.back() != '/') path += '/';
  fmt::format_to(std::back_inserter(path), "{}/{}/{}.png", z, x, y);
  return path;
}

bool LayerState::is_fresh(const TileMeta& meta, std::int64_t ttl_secs) const {
  // Wrapping, as 64-bit integers do: a damaged row's extreme time never overflows.
  auto age = static_cast<std::int64_t>(static_cast<std::uint64_t>(clock()) -
                                       static_cast<std::uint64_t>(meta.fetched_at));
  return age < ttl_secs;
}

boost::asio::awaitable<Result<std::optional<Bytes>>> LayerState::read_tile(std::uint8_t z,
                                                                           std::uint32_t x,
                                                                           std::uint32_t y) const {
  std::string path = tile_file(z, x, y);
  auto file = open_for_reading(path.c_str());
  if (!file) {
    if (file.error() == std::errc::no_such_file_or_directory ||
        file.error() == std::errc::not_a_directory) {
      co_return std::optional<Bytes>{};
    }
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(path), ec) || ec) {
      co_return std::optional<Bytes>{};
    }
    co_return os_error(file.error());
  }
  std::string data;
  auto whole = read_cached(file->get(), data);
  if (!whole) co_return os_error(whole.error());
  if (!*whole) {
    auto rest = [file = std::move(*file), data = std::move(data)]() mutable -> Result<std::string> {
      if (auto read = read_rest(file.get(), data); !read) return os_error(read.error());
      return std::move(data);
    };
    Result<std::string> read = co_await run_blocking(blocking, std::move(rest));
    if (!read) co_return std::unexpected(read.error());
    data = std::move(*read);
  }
  co_return std::optional<Bytes>{make_bytes(std::move(data))};
}

boost::asio::awaitable<Result<void>> LayerState::store_tile(std::uint8_t z, std::uint32_t x,
                                                            std::uint32_t y, Bytes data) const {
  auto write = [path = tile_path(z, x, y), data] { return write_tile_file(path, *data); };
  Result<void> written = co_await run_blocking(blocking, std::move(write));
  if (!written) co_return written;
  TileWrite row = TileWrite::store(z, x, y, clock(), static_cast<std::int64_t>(data->size()));
  co_return co_await db->write(row);
}

boost::asio::awaitable<Result<void>> LayerState::evict_lru_to_limit(
    std::uint64_t limit_bytes) const {
  Result<LayerTotals> totals = co_await db->recorded_totals();
  if (!totals) co_return std::unexpected(totals.error());
  auto total_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(totals->bytes, 0));
  if (total_bytes <= limit_bytes) co_return ok();
  std::uint64_t to_free = total_bytes - limit_bytes;

  auto list = [db = db] {
    return db->scan([](sqlite::Connection& c) { return list_lru_candidates(c, kEvictionBatch); });
  };
  Result<std::vector<TileMeta>> candidates = co_await run_blocking(blocking, std::move(list));
  if (!candidates) co_return std::unexpected(candidates.error());

  std::uint64_t freed = 0;
  std::uint64_t evicted = 0;
  for (const TileMeta& tile : *candidates) {
    if (freed >= to_free) break;
    auto remove = [path = tile_path(tile.z, tile.x, tile.y)] {
      std::error_code ignored;  // a file already gone, or not removable, still loses its row
      std::filesystem::remove(path, ignored);
      return true;
    };
    co_await run_blocking(blocking, std::move(remove));
    TileWrite row = TileWrite::remove(tile.z, tile.x, tile.y);
    Result<void> deleted = co_await db->write(row);
    if (!deleted) co_return deleted;
    freed += static_cast<std::uint64_t>(std::max<std::int64_t>(tile.file_size, 0));
    ++evicted;
    metrics::count_eviction(metrics, tile.file_size);
  }
  if (evicted > 0) {
    log::info(kLogTarget, "Evicted LRU tiles",
              {{"evicted", evicted}, {"freed_mb", freed / 1048576}});
  }
  co_return ok();
}

void AppState::enable_metrics(std::size_t worker_threads) {
  std::vector<std::string> names;
  for (const auto& [name, layer_config] : config->layers) names.push_back(name);
  metrics = std::make_shared<metrics::Registry>(
      names, eviction_byte_limit(config->max_cache_size_gb), worker_threads);
  for (std::size_t i = 0; i < names.size(); ++i) {
    LayerState& layer = *layers->at(names[i]);
    layer.metrics = &metrics->layer(i);
    layer.metrics->set_totals_source([db = layer.db]() -> std::optional<metrics::LayerTotals> {
      std::optional<LayerTotals> known = db->known_totals();
      if (!known) return std::nullopt;
      return metrics::LayerTotals{
          static_cast<std::uint64_t>(std::max<std::int64_t>(known->bytes, 0)),
          static_cast<std::uint64_t>(std::max<std::int64_t>(known->tiles, 0))};
    });
  }
}

Result<AppState> AppState::create(std::shared_ptr<const Config> config,
                                  std::shared_ptr<HttpClient> client, BlockingExecutor blocking,
                                  std::size_t worker_threads) {
  auto layers = std::make_shared<LayerMap>();
  for (const auto& [name, layer_config] : config->layers) {
    std::filesystem::path tile_dir = config->layer_cache_dir(name);
    std::error_code ec;
    std::filesystem::create_directories(tile_dir, ec);
    if (ec) return os_error(ec);
    auto db = LayerDatabase::open(config->layer_db_path(name), worker_threads + 1, blocking);
    if (!db) return std::unexpected(db.error());
    auto layer = std::make_shared<LayerState>(
        LayerState{std::move(*db), std::move(tile_dir), layer_config, blocking, unix_now});
    layers->emplace(name, std::move(layer));
    log::info(kLogTarget, fmt::format("Layer '{}': upstream={}", name, layer_config.upstream_url));
  }
  return AppState{std::move(layers), std::move(config), std::move(client)};
}

}  // namespace quillmap
