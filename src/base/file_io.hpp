// File reads and writes with the operating system's error, for the configuration
// file and the tile files. A tile read first takes what the page cache holds
// without waiting for the disk (read_cached), and leaves the rest to a blocking
// thread (read_rest); a tile write replaces the file whole (replace_file).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quillmap {

// A file descriptor, closed on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  // Gives up the descriptor, which the caller then closes.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens the file for reading.
std::expected<UniqueFd, std::error_code> open_for_reading(const char* path);

// Reads the file from its start into data as far as the page cache holds it,
// never waiting for the disk. True when data holds the whole file (as long as
// it was when this began); false when the rest must still be read with
// read_rest. A directory fails with EISDIR.
std::expected<bool, std::error_code> read_cached(int fd, std::string& data);
// The same for a file known to hold size bytes, without asking for its size.
std::expected<bool, std::error_code> read_cached(int fd, std::size_t size, std::string& data);

// False when the file's system cannot tell whether a read would wait (network
// and FUSE file systems): read_cached then always answers false. One read of a
// byte, which may wait for the disk.
bool reads_without_waiting(int fd);

// Appends the file's bytes from offset data.size() to its end; may wait for the disk.
std::expected<void, std::error_code> read_rest(int fd, std::string& data);

// Writes data to a new file at temp (created exclusively, so it must not exist),
// then renames it over path, so that readers see the old file or the new one,
// whole. Creates the parent directories when they do not exist yet. On failure
// the temporary file is removed and path left as it was. temp must be in the
// same directory as path. Blocks.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  const std::filesystem::path& temp,
                                                  std::string_view data);

// Writes data whole, through partial writes and interruptions; the error of
// the first write that fails. May block on a pipe that is not read.
std::expected<void, std::error_code> write_all(int fd, std::string_view data);

// How many descriptors the process has open now (/proc/self/fd); 0 when it
// cannot tell.
std::size_t open_descriptor_count();

// The file's whole content, or the error of the open or read that failed
// (a directory fails at the read with EISDIR).
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace quillmap
