/*
 * Wraps POSIX descriptor calls and returns their failures as std::error_code values. A tile read
 * runs in two steps over one string: read_cached() fills it with what needs no waiting, and after
 * a false answer read_rest() continues at the string's length. replace_file() writes a temporary
 * file through write_all() and renames it into place.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace quillmap {
namespace {

std::error_code last_errno() {
  return {errno, std::system_category()};
}

int create_exclusively(const std::filesystem::path& path) {
  // O_EXCL makes an existing file fail with EEXIST, so two writers cannot share one temporary
  // file.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<UniqueFd, std::error_code> open_for_reading(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_errno());
  return UniqueFd(fd);
}

std::expected<bool, std::error_code> read_cached(int fd, std::string& data) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_errno());
  return read_cached(fd, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), data);
}

std::expected<bool, std::error_code> read_cached(int fd, std::size_t size, std::string& data) {
  data.resize(size);
  iovec iov{data.data(), size};
  ssize_t n;
  do {
    n = ::preadv2(fd, &iov, 1, 0, RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // The buffer was resized before the read, so a failure empties it; read_rest() then starts at
    // offset 0 instead of after bytes that were not read.
    data.clear();
    // EAGAIN: not in the page cache; EOPNOTSUPP: a file system that cannot tell.
    if (errno == EAGAIN || errno == EOPNOTSUPP) return false;
    return std::unexpected(last_errno());
  }
  data.resize(static_cast<std::size_t>(n));
  // A short read answers false: if 4096 bytes of a 10000-byte file came back, data keeps those and
  // read_rest() goes on at offset 4096.
  return static_cast<std::size_t>(n) == size;
}

bool reads_without_waiting(int fd) {
  char byte;
  iovec iov{&byte, 1};
  ssize_t n;
  do {
    n = ::preadv2(fd, &iov, 1, 0, RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  return n >= 0 || errno != EOPNOTSUPP;
}

std::expected<void, std::error_code> read_rest(int fd, std::string& data) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_errno());
    if (n == 0) return {};
    data.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_errno());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::size_t open_descriptor_count() {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return ec ? 0 : count;
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  auto file = open_for_reading(path.c_str());
  if (!file) return std::unexpected(file.error());
  std::string data;
  struct stat st {};
  // The size just saves reallocations: after a failed fstat or a size of 0 the loop below still
  // reads whatever there is.
  if (::fstat(file->get(), &st) == 0 && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];  // read, not pread: a pipe or FIFO works too
  for (;;) {
    ssize_t n = ::read(file->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_errno());
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  const std::filesystem::path& temp,
                                                  std::string_view data) {
  int fd = create_exclusively(temp);
  // The directory is created after a first attempt has failed, so a write into an existing
  // directory pays no extra call.
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    fd = create_exclusively(temp);
  }
  // Returning here leaves temp alone: if it already existed, this call did not create it and must
  // not remove it.
  if (fd < 0) return std::unexpected(last_errno());
  std::expected<void, std::error_code> written = write_all(fd, data);
  // close can report a delayed write error, so it is checked before the rename; an earlier write
  // error takes precedence.
  if (::close(fd) != 0 && written) written = std::unexpected(last_errno());
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = std::unexpected(last_errno());
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace quillmap
