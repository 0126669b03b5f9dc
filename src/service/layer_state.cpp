#include "service/layer_state.hpp"

#include <filesystem>
#include <string>

#include "base/file_io.hpp"

namespace quillmap {
namespace {

// Kept descriptors closed when an open finds the process out of descriptors.
constexpr std::size_t kShedOnExhaustion = 64;

}  // namespace

bool LayerState::is_fresh(const TileMeta& meta, std::int64_t ttl_secs) const {
  // Wrapping, as 64-bit integers do: a damaged row's extreme time never overflows.
  auto age = static_cast<std::int64_t>(static_cast<std::uint64_t>(clock()) -
                                       static_cast<std::uint64_t>(meta.fetched_at));
  return age < ttl_secs;
}

boost::asio::awaitable<Result<std::optional<Bytes>>> LayerState::read_tile(
    const TileMeta& row) const {
  if (auto kept = open_files->read(row)) {
    co_return std::optional<Bytes>{make_bytes(std::move(*kept))};
  }
  std::string path = layout.tile_file(row.z, row.x, row.y);
  OpenTileFiles::Stamp stamp = open_files->stamp(row.z, row.x, row.y);
  auto file = open_for_reading(path.c_str());
  if (!file && (file.error() == std::errc::too_many_files_open ||
                file.error() == std::errc::too_many_files_open_in_system)) {
    // Kept descriptors give way to the request that needs one.
    open_files->shed(kShedOnExhaustion);
    file = open_for_reading(path.c_str());
  }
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
  } else if (static_cast<std::uint64_t>(data.size()) == static_cast<std::uint64_t>(row.file_size)) {
    open_files->keep(row, std::move(*file), stamp);
  }
  co_return std::optional<Bytes>{make_bytes(std::move(data))};
}

boost::asio::awaitable<Result<void>> LayerState::store_tile(std::uint8_t z, std::uint32_t x,
                                                            std::uint32_t y, Bytes data) const {
  auto in_flight = stores_in_flight->enter(z, x, y);
  // The temporary file sits beside the tile, under a name no tile request can ask for.
  std::filesystem::path path = layout.tile_file(z, x, y);
  std::filesystem::path temp = path.parent_path() / temporary_file_name(path.filename().native());
  // The row follows from the pool thread that wrote the file, once it is in place.
  auto write = [path = std::move(path), temp = std::move(temp), data = std::move(data),
                files = open_files, clock = clock, z, x, y]() -> Result<TileWrite> {
    files->drop(z, x, y);
    auto written = replace_file(path, temp, *data);
    files->drop(z, x, y);  // a read that kept the old file meanwhile
    if (!written) return os_error(written.error());
    return TileWrite::store(z, x, y, clock(), static_cast<std::int64_t>(data->size()));
  };
  co_return co_await db->write_after(std::move(write));
}

}  // namespace quillmap
