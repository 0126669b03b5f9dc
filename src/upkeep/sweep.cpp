#include "upkeep/sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "storage/cache_layout.hpp"
#include "storage/tile_rows.hpp"
#include "upkeep/rowless_file_removal.hpp"

namespace quillmap {
namespace {

constexpr std::string_view kLogTarget = "quillmap::sweep";

// A directory stream, closed on destruction.
class Dir {
 public:
  Dir(int parent, const char* name) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) ::close(fd);
  }
  ~Dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  bool is_open() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next entry's name other than "." and "..", or nothing at the end.
  const char* next() {
    while (dirent* entry = ::readdir(dir_)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") return entry->d_name;
    }
    return nullptr;
  }

 private:
  DIR* dir_ = nullptr;
};

class Walk {
 public:
  Walk(const LayerState& layer, std::chrono::system_clock::time_point cutoff, std::size_t step,
       const SweepRest& rest, const RowlessFileHooks& hooks)
      : layer_(layer), step_(std::max<std::size_t>(step, 1)), rest_(rest), hooks_(hooks) {
    auto since_epoch = cutoff.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
    cutoff_secs_ = secs.count();
    cutoff_nanos_ =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  }

  void layer_dir() {
    Dir dir(AT_FDCWD, layer_.layout.dir().c_str());
    if (!dir.is_open()) return;
    while (const char* name = next(dir)) {
      if (auto z = parse_zoom_dir_name(name)) zoom_dir(dir, name, *z);
    }
  }

  const SweepTotals& totals() const { return totals_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  // The next entry, or nothing at the end or once the walk is over.
  const char* next(Dir& dir) {
    if (ended_) return nullptr;
    if (++entries_ % step_ == 0 && !rest_()) {
      ended_ = true;
      return nullptr;
    }
    const char* name = dir.next();
    return ended_ ? nullptr : name;
  }

  void zoom_dir(Dir& parent, const char* name, std::uint8_t z) {
    Dir dir(parent.fd(), name);
    if (!dir.is_open()) return;
    while (const char* column = next(dir)) {
      if (auto x = parse_column_dir_name(column)) column_dir(dir, column, z, *x);
    }
  }

  void column_dir(Dir& parent, const char* name, std::uint8_t z, std::uint32_t x) {
    Dir dir(parent.fd(), name);
    if (!dir.is_open()) return;
    while (const char* file = next(dir)) {
      if (is_temporary_file_name(file)) {
        // This run's are stores under way, or files parked below.
        if (is_this_runs_temporary_file_name(file)) continue;
        if (auto size = old_file_size(dir.fd(), file); size && ::unlinkat(dir.fd(), file, 0) == 0) {
          count(*size);
        }
      } else if (auto y = parse_tile_file_name(file)) {
        if (old_file_size(dir.fd(), file)) tile_file(dir.fd(), file, z, x, *y);
      }
    }
  }

  // A tile file modified before the cutoff: removed when it has no row and no
  // store of the tile is under way, and put back when a store began or
  // finished while it was parked (remove_rowless_tile_file).
  void tile_file(int dir, const char* name, std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    if (!has_no_row(z, x, y) || layer_.stores_in_flight->contains(z, x, y)) return;
    auto no_row = [&] { return has_no_row(z, x, y); };
    auto old = [this](const struct stat& st) { return is_old(st); };
    if (auto removed =
            remove_rowless_tile_file(layer_, dir, name, {z, x, y}, no_row, old, hooks_)) {
      count(*removed);
    }
  }

  // True when the tile has no row; false when it has one or the lookup failed
  // (which also ends the walk).
  bool has_no_row(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    if (error_) return false;
    auto row = layer_.db->scan([&](sqlite::Connection& c) { return get_tile_meta(c, z, x, y); });
    if (!row) {
      error_ = row.error();
      ended_ = true;
      return false;
    }
    return !row->has_value();
  }

  bool is_old(const struct stat& st) const {
    return st.st_mtim.tv_sec < cutoff_secs_ ||
           (st.st_mtim.tv_sec == cutoff_secs_ && st.st_mtim.tv_nsec < cutoff_nanos_);
  }

  // The size of a regular file modified before the cutoff; nothing for anything else.
  std::optional<std::uint64_t> old_file_size(int dir, const char* name) const {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return std::nullopt;
    }
    if (!is_old(st)) return std::nullopt;
    return static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  }

  void count(std::uint64_t bytes) {
    ++totals_.removed;
    totals_.bytes += bytes;
  }

  const LayerState& layer_;
  std::int64_t cutoff_secs_ = 0;
  std::int64_t cutoff_nanos_ = 0;
  std::size_t step_;
  const SweepRest& rest_;
  const RowlessFileHooks& hooks_;
  std::size_t entries_ = 0;
  bool ended_ = false;
  SweepTotals totals_;
  std::optional<Error> error_;
};

// The calling thread runs only when nothing else wants the CPU, and its disk
// requests wait for every other request. Either may be refused; the pauses
// still keep the walk slow.
void lower_own_priority() {
  sched_param param{};
  ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
  constexpr int kWhoThread = 1;  // IOPRIO_WHO_PROCESS with id 0: the calling thread
  constexpr int kIdleClass = 3 << 13;
  ::syscall(SYS_ioprio_set, kWhoThread, 0, kIdleClass);
}

}  // namespace

SweepTotals sweep_layer(std::string_view name, const LayerState& layer,
                        std::chrono::system_clock::time_point cutoff, std::size_t step,
                        const SweepRest& rest, const RowlessFileHooks& hooks) {
  Walk walk(layer, cutoff, step, rest, hooks);
  walk.layer_dir();
  const SweepTotals& totals = walk.totals();
  if (totals.removed > 0) {
    log::info(kLogTarget, "Removed leftover files",
              {{"layer", name}, {"removed", totals.removed}, {"freed_bytes", totals.bytes}});
  }
  if (walk.error()) {
    log::error(kLogTarget, "Sweep error: " + walk.error()->message, {{"layer", name}});
  }
  return totals;
}

Sweeper::Sweeper(std::shared_ptr<const LayerMap> layers,
                 std::chrono::system_clock::time_point started, Pace pace)
    : pace_(pace) {
  thread_ = std::thread(
      [this, layers = std::move(layers), cutoff = started - pace.slack] { run(layers, cutoff); });
}

Sweeper::~Sweeper() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Sweeper::wait() {
  MutexLock lock(mutex_);
  while (!done_) changed_.wait(mutex_);
}

void Sweeper::run(std::shared_ptr<const LayerMap> layers,
                  std::chrono::system_clock::time_point cutoff) {
  lower_own_priority();
  SweepRest rest = [this] { return this->rest(); };
  for (const auto& [name, layer] : *layers) {
    sweep_layer(name, *layer, cutoff, pace_.step, rest);
    MutexLock lock(mutex_);
    if (stopping_) break;
  }
  {
    MutexLock lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

bool Sweeper::rest() {
  MutexLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + pace_.pause;
  while (!stopping_ && changed_.wait_until(mutex_, deadline)) {
  }
  return !stopping_;
}

}  // namespace quillmap
