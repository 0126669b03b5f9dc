// Where a layer's cache lives on disk, and the inverse: every name the tile
// store writes is made here, and every name the sweep reads back is parsed here.
//
//   {cache_dir}/{layer}/meta.db                     the layer's metadata database
//   {cache_dir}/{layer}/{z}/{x}/{y}.png             one file per tile, decimal numbers
//   {cache_dir}/{layer}/{z}/{x}/.{y}.png.{pid}.{run}.{n}.tmp   a store's temporary file
//
//   LayerLayout layout = LayerLayout::of(config.cache_dir, "osm");
//   std::string file = layout.tile_file(3, 4, 2);          // ".../osm/3/4/2.png"
//   std::optional<TileName> tile = parse_tile_file_name("2.png");
//
// Pure functions over names, but for temporary_file_name, which reads the process
// id and counts; all are thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmap {

// The files of one layer, all below one directory.
class LayerLayout {
 public:
  explicit LayerLayout(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // cache_dir joined with the layer name by the standard path join: the name is
  // used verbatim, so "a/b" nests and an absolute name stands on its own.
  static LayerLayout of(const std::filesystem::path& cache_dir, std::string_view layer);

  const std::filesystem::path& dir() const { return dir_; }
  // {dir}/meta.db, as text.
  std::string database_path() const;
  // {dir}/{z}/{x}/{y}.png, as text built without parsing it into components;
  // checks no range.
  std::string tile_file(std::uint8_t z, std::uint32_t x, std::uint32_t y) const;

 private:
  std::filesystem::path dir_;
};

// The name of a store's temporary file beside the tile file `file_name`
// ("{y}.png"): ".{y}.png.{pid}.{run}.{n}.tmp", where run is random for each
// process and n counts up, so that no two runs pick the same name, even with
// the same process id (as in a container).
std::string temporary_file_name(std::string_view file_name);

// True for the names temporary_file_name gives, in this run or an earlier one
// (also those of versions that wrote ".{y}.png.{pid}.{n}.tmp").
bool is_temporary_file_name(std::string_view name);
// True only for the names temporary_file_name gives in this process.
bool is_this_runs_temporary_file_name(std::string_view name);

// The zoom of a directory name below the layer's directory, or the column of a
// directory name below a zoom's, written as tile_file writes them: decimal
// digits, no sign, no leading zero, in range (a zoom up to 255). Nothing for
// any other name.
std::optional<std::uint8_t> parse_zoom_dir_name(std::string_view name);
std::optional<std::uint32_t> parse_column_dir_name(std::string_view name);
// The row of a tile file name "{y}.png", under the same rules; nothing for
// temporary files and any other name.
std::optional<std::uint32_t> parse_tile_file_name(std::string_view name);

}  // namespace quillmap
