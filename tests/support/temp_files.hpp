// Files for tests: fresh temporary directories, whole-file reads and writes, a
// file's identity, the process's descriptor count, and a small tmpfs for
// disk-fault tests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace quillmap::test {

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
// The file as the file system knows it, its inode and modification time in
// nanoseconds: a rewrite by rename changes it. A file that cannot be looked at
// fails the test and gives {0, 0}.
std::pair<ino_t, std::int64_t> file_identity(const std::filesystem::path& path);
// How many file descriptors this process has open.
int open_descriptors();
void write_file(const std::filesystem::path& path, std::string_view data);

// A small tmpfs mounted on a fresh directory, for disk-fault tests. Mounting needs
// root (or CAP_SYS_ADMIN); mounted() says whether it worked. Unmounted on destruction.
class TmpfsMount {
 public:
  explicit TmpfsMount(std::size_t size_bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  // Writes a filler file until the file system is full.
  void fill();
  // Lays a read-only bind mount over the path: new opens fail with EROFS, while
  // descriptors opened before stay writable, as after a remount of a busy disk.
  void make_read_only();
  void make_writable();

 private:
  TempDir dir_;
  bool mounted_ = false;
  bool read_only_ = false;
};

}  // namespace quillmap::test
