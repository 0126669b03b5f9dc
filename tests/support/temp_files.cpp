/*
 * Creates and cleans up the files and mounts that tests work on. TmpfsMount builds on TempDir: its
 * destructor body unmounts first, and only then does the TempDir member remove the directory
 * underneath.
 */
#include "support/temp_files.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quillmap::test {

TempDir::TempDir() {
  std::random_device rd;
  // Two 32-bit draws form one 64-bit number, printed as 16 hex digits, so that parallel test
  // processes get different directories.
  path_ = std::filesystem::temp_directory_path() /
          fmt::format("quillmap-test-{:016x}", (std::uint64_t{rd()} << 32) | rd());
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own rights to the directory, which would block the removal.
  // Errors go to ec because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::pair<ino_t, std::int64_t> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "cannot stat " << path;
    return {0, 0};
  }
  // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005.
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
}

int open_descriptors() {
  int n = 0;
  // The count includes the descriptor the iteration itself opens, so it is best used to compare
  // two calls.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

void write_file(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

TmpfsMount::TmpfsMount(std::size_t size_bytes) {
  std::string options = "size=" + std::to_string(size_bytes);
  mounted_ = ::mount("tmpfs", path().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  // The read-only bind mount lies on top of the tmpfs, so it comes off first. MNT_DETACH works
  // even while files are still open.
  if (read_only_) ::umount2(path().c_str(), MNT_DETACH);
  if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
}

void TmpfsMount::fill() {
  int fd = ::open((path() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create the filler file");
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  // Once a whole 4096-byte chunk no longer fits, single bytes use up what is left of the last
  // block.
  while (::write(fd, chunk.data(), 1) > 0) {
  }
  ::close(fd);
}

void TmpfsMount::make_read_only() {
  // Two calls are needed, since Linux ignores MS_RDONLY when a bind mount is created and applies
  // it only on a remount.
  if (::mount(path().c_str(), path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    throw std::runtime_error("cannot make the mount read-only");
  }
  read_only_ = true;
}

void TmpfsMount::make_writable() {
  // If the unmount fails, for instance because a file on it is open, the flag stays set and the
  // destructor still detaches it.
  if (read_only_ && ::umount2(path().c_str(), 0) == 0) read_only_ = false;
}

}  // namespace quillmap::test
