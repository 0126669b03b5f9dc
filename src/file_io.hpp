// Whole-file reads with the operating system's error, for the configuration
// file and the tile files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quillmap {

// The file's whole content, or the error of the open or read that failed
// (a directory fails at the read with EISDIR).
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace quillmap
