// A black-box audit of one layer's cache directory after a crash or a fault:
// meta.db's integrity, and every row against its tile file, read with SQLite
// directly rather than through the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillmap::test {

// What audit_layer found in one layer's cache directory.
struct CacheAudit {
  std::size_t rows = 0;
  std::size_t temporary_files = 0;
  // PRAGMA integrity_check failures, rows without a file, files whose size differs
  // from the row's file_size or whose bytes differ from the expected ones.
  std::vector<std::string> problems;
};

// Checks meta.db and every row's tile file; expected(z, x, y) gives the bytes the
// upstream serves for a tile.
CacheAudit audit_layer(
    const std::filesystem::path& layer_dir,
    const std::function<std::string(std::uint8_t z, std::uint32_t x, std::uint32_t y)>& expected);

}  // namespace quillmap::test
