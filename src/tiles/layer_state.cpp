#include "tiles/layer_state.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "base/file_io.hpp"

namespace quillmap {
namespace {

// Kept descriptors closed when an open finds the process out of descriptors.
constexpr std::size_t kShedOnExhaustion = 64;

// Opens the tile's file and reads it whole; may wait for the disk. Nothing when
// no file exists (or its existence cannot be checked).
Result<std::optional<std::string>> read_tile_file(const std::string& path, OpenTileFiles& files,
                                                  const TileMeta& row, OpenTileFiles::Stamp stamp) {
  auto file = open_for_reading(path.c_str());
  if (!file && (file.error() == std::errc::too_many_files_open ||
                file.error() == std::errc::too_many_files_open_in_system)) {
    // Kept descriptors give way to the request that needs one.
    files.shed(kShedOnExhaustion);
    file = open_for_reading(path.c_str());
  }
  if (!file) {
    if (file.error() == std::errc::no_such_file_or_directory ||
        file.error() == std::errc::not_a_directory) {
      return std::nullopt;
    }
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(path), ec) || ec) return std::nullopt;
    return os_error(file.error());
  }
  std::string data;
  if (auto read = read_rest(file->get(), data); !read) return os_error(read.error());
  if (static_cast<std::uint64_t>(data.size()) == static_cast<std::uint64_t>(row.file_size)) {
    files.keep(row, std::move(*file), stamp, data);
  }
  return data;
}

}  // namespace

bool LayerState::is_fresh(const TileMeta& meta, std::int64_t ttl_secs) const {
  // Wrapping, as 64-bit integers do: a damaged row's extreme time never overflows.
  auto age = static_cast<std::int64_t>(static_cast<std::uint64_t>(clock()) -
                                       static_cast<std::uint64_t>(meta.fetched_at));
  return age < ttl_secs;
}

boost::asio::awaitable<std::optional<Bytes>> LayerState::read_whole_copy(
    const TileMeta& row) const {
  auto read = co_await read_tile(row);
  if (!read || !*read) co_return std::nullopt;
  if (static_cast<std::uint64_t>((**read)->size()) != static_cast<std::uint64_t>(row.file_size)) {
    co_return std::nullopt;
  }
  co_return std::move(**read);
}

boost::asio::awaitable<Result<std::optional<Bytes>>> LayerState::read_tile(
    const TileMeta& row) const {
  if (auto kept = open_files->read(row)) {
    co_return std::optional<Bytes>{make_bytes(std::move(*kept))};
  }
  OpenTileFiles::Stamp stamp = open_files->stamp(row.z, row.x, row.y);
  auto read = [path = layout.tile_file(row.z, row.x, row.y), files = open_files, row, stamp] {
    return read_tile_file(path, *files, row, stamp);
  };
  Result<std::optional<std::string>> data = co_await run_blocking(blocking, std::move(read));
  if (!data) co_return std::unexpected(data.error());
  if (!*data) co_return std::optional<Bytes>{};
  co_return std::optional<Bytes>{make_bytes(std::move(**data))};
}

boost::asio::awaitable<Result<void>> LayerState::store_tile(
    std::uint8_t z, std::uint32_t x, std::uint32_t y, Bytes data,
    std::shared_ptr<const TileValidators> validators) const {
  auto in_flight = stores_in_flight->enter(z, x, y);
  // The temporary file sits beside the tile, under a name no tile request can ask for.
  std::filesystem::path path = layout.tile_file(z, x, y);
  std::filesystem::path temp = path.parent_path() / temporary_file_name(path.filename().native());
  // The row follows from the pool thread that wrote the file, once it is in place.
  auto placed = std::make_shared<std::atomic<bool>>(false);
  auto write = [path = std::move(path), temp = std::move(temp), data = std::move(data),
                files = open_files, clock = clock, placed, validators = std::move(validators), z, x,
                y]() -> Result<TileWrite> {
    files->drop(z, x, y);
    auto written = replace_file(path, temp, *data);
    files->drop(z, x, y);  // a read that kept the old file meanwhile
    if (!written) return os_error(written.error());
    placed->store(true);
    return TileWrite::store(z, x, y, clock(), static_cast<std::int64_t>(data->size()), validators);
  };
  Result<void> stored = co_await db->write_after(std::move(write));
  if (stored) {
    in_flight.row_written();
  } else if (placed->load()) {
    in_flight.file_without_row();
  }
  co_return stored;
}

}  // namespace quillmap
