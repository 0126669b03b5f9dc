/*
 * Turns a layer directory and tile numbers into file names, and turns directory entries back into
 * numbers. The parsers accept only the spelling that tile_file() writes, so a parsed name leads
 * back to the same path. Temporary names carry a per-process token and a counter, and two
 * predicates recognise them: one by shape alone, the other also by this process's token.
 */
#include "storage/cache_layout.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quillmap {
namespace {

constexpr std::string_view kDatabaseName = "meta.db";
constexpr std::string_view kTileSuffix = ".png";

// Random for each process: a pid alone repeats across container restarts.
std::uint64_t run_token() {
  std::uint64_t token = 0;
  // GRND_NONBLOCK makes getrandom() fail rather than wait while the kernel's random pool is not
  // ready; a failed or short read falls back to the clock mixed with the pid.
  if (::getrandom(&token, sizeof token, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof token)) {
    token =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  return token;
}

// ".{pid}.{run}." as this process writes it into its temporary file names.
const std::string& this_run_infix() {
  static const std::string infix = fmt::format(".{}.{:016x}.", ::getpid(), run_token());
  return infix;
}

// A number as tile_file writes it: decimal digits, no sign, no leading zero.
std::optional<std::uint64_t> canonical_number(std::string_view text, std::uint64_t max) {
  // "0" passes but "07" and "+7" do not; otherwise several names would parse to one tile.
  if (text.empty() || text.front() == '+' || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  return parse_unsigned(text, max);
}

}  // namespace

LayerLayout LayerLayout::of(const std::filesystem::path& cache_dir, std::string_view layer) {
  return LayerLayout(cache_dir / std::filesystem::path(layer));
}

std::string LayerLayout::database_path() const {
  return (dir_ / kDatabaseName).string();
}

std::string LayerLayout::tile_file(std::uint8_t z, std::uint32_t x, std::uint32_t y) const {
  std::string path = dir_.native();
  if (!path.empty() && path.back() != '/') path += '/';
  fmt::format_to(std::back_inserter(path), "{}/{}/{}{}", z, x, y, kTileSuffix);
  return path;
}

std::string temporary_file_name(std::string_view file_name) {
  // Atomic, so concurrent stores of the same tile get different names.
  static std::atomic<std::uint64_t> counter = 0;
  return fmt::format(".{}{}{}.tmp", file_name, this_run_infix(), counter++);
}

bool is_this_runs_temporary_file_name(std::string_view name) {
  return is_temporary_file_name(name) && name.find(this_run_infix()) != std::string_view::npos;
}

bool is_temporary_file_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  name.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  // The size test demands something between ".png." and "tmp": ".2.png.17.tmp" leaves 12
  // characters against 1 + 5 + 3 = 9 and passes, while ".2.png.tmp" leaves exactly 9 and fails.
  return digits > 0 && name.substr(digits).starts_with(".png.") &&
         name.size() > digits + std::string_view(".png.").size() + std::string_view("tmp").size();
}

std::optional<std::uint8_t> parse_zoom_dir_name(std::string_view name) {
  auto z = canonical_number(name, std::numeric_limits<std::uint8_t>::max());
  if (!z) return std::nullopt;
  return static_cast<std::uint8_t>(*z);
}

std::optional<std::uint32_t> parse_column_dir_name(std::string_view name) {
  auto x = canonical_number(name, std::numeric_limits<std::uint32_t>::max());
  if (!x) return std::nullopt;
  return static_cast<std::uint32_t>(*x);
}

std::optional<std::uint32_t> parse_tile_file_name(std::string_view name) {
  if (!name.ends_with(kTileSuffix)) return std::nullopt;
  name.remove_suffix(kTileSuffix.size());
  return parse_column_dir_name(name);
}

}  // namespace quillmap
