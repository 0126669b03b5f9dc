// Open descriptors of recently read tile files, so that a hit reads its file
// without the open (and its walk down the cache's directories) and the close.
//
// A kept descriptor is used only for the row it was kept with (fetched_at and
// file_size), and only while trusted: for kRecheckAfter after a look at the
// tile's path (device, inode and size) last found the file there. A read past
// kLookAfter starts the next look, so that a tile read steadily stays trusted;
// a look that does not return (a stalled file system) keeps the trust it began
// with, so such reads go on. Tile files are never changed in place by this
// process: a store renames a new file over the old one, eviction and purge
// unlink it, and each drops the tile's descriptor before and after changing
// the file; a keep stamped before such a drop is refused, so a read that
// opened the old file cannot keep it after. What another process does to a
// file (a replace, a truncation, a removal, a move) is seen within
// kRecheckAfter, unless a look at the path is then stalled.
//
// Work that may wait for the disk never runs on the reading thread: the looks
// at paths, and the closes (closing the last descriptor of an unlinked file
// frees its blocks), go to the offload.
//
//   if (auto bytes = files.read(row)) return *bytes;
//   auto stamp = files.stamp(z, x, y);
//   ... open the path, read it whole (off the I/O threads) ...
//   files.keep(row, std::move(fd), stamp);
//
// Bounded: at most capacity descriptors; when full, one not used since it was
// kept (or since the clock hand last passed it) is closed; capacity 0 keeps
// none. Thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/mutex.hpp"
#include "storage/cache_layout.hpp"
#include "storage/tile_rows.hpp"
#include "storage/tile_table.hpp"

namespace quillmap {

class OpenTileFiles {
 public:
  // Runs a job that may wait for the disk somewhere else (the blocking pool);
  // the default runs it at once. Jobs may run after the OpenTileFiles is gone.
  using Offload = std::function<void(std::move_only_function<void()>)>;

 private:
  // Where kept descriptors are closed: through the offload, or at once once the
  // OpenTileFiles is going (the offload's pool may be gone before its last user).
  struct Closing {
    Offload offload;
    std::atomic<bool> at_once{false};
  };

  // A kept descriptor, closed as Closing says when it leaves the table.
  class KeptFd {
   public:
    KeptFd() = default;
    KeptFd(UniqueFd fd, const Closing* closing) : fd_(std::move(fd)), closing_(closing) {}
    KeptFd(KeptFd&& other) noexcept
        : fd_(std::move(other.fd_)), closing_(std::exchange(other.closing_, nullptr)) {}
    KeptFd& operator=(KeptFd&& other) noexcept;
    ~KeptFd() { retire(); }
    int get() const { return fd_.get(); }

   private:
    void retire();
    UniqueFd fd_;
    const Closing* closing_ = nullptr;
  };

  // A copy of the file's bytes, counted against the byte budget while it lives.
  class HeldBytes {
   public:
    HeldBytes() = default;
    HeldBytes(std::string bytes, std::atomic<std::size_t>* held);
    HeldBytes(HeldBytes&& other) noexcept
        : bytes_(std::move(other.bytes_)), held_(std::exchange(other.held_, nullptr)) {}
    HeldBytes& operator=(HeldBytes&& other) noexcept;
    ~HeldBytes() { release(); }
    const std::string* get() const { return bytes_.get(); }

   private:
    void release();
    std::unique_ptr<const std::string> bytes_;
    std::atomic<std::size_t>* held_ = nullptr;
  };

  struct Kept {
    KeptFd fd;
    HeldBytes bytes;  // on file systems whose reads cannot avoid waiting
    std::int64_t fetched_at = 0;
    std::int64_t file_size = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::chrono::steady_clock::time_point checked;     // the path last named this file
    std::chrono::steady_clock::time_point look_began;  // of the look under way
    bool looking = false;
  };

 public:
  // How long a kept descriptor is trusted after a look at its path found its
  // file there; a read past kLookAfter starts the next look.
  static constexpr std::chrono::milliseconds kRecheckAfter{1000};
  static constexpr std::chrono::milliseconds kLookAfter{500};
  using Stamp = TileTable<Kept>::Stamp;

  // At most capacity descriptors of the files of layout's layer; now paces the
  // looks at paths. On a file system that cannot read from the page cache
  // without risking a wait (reads_without_waiting), a kept tile's bytes are
  // held with its descriptor, up to byte_budget bytes in all, so that its hits
  // never touch the file system.
  OpenTileFiles(std::size_t capacity, LayerLayout layout, SteadyClock now = steady_now,
                Offload offload = {}, std::size_t byte_budget = 0);
  // Closes the kept descriptors at once; looks still under way find nothing.
  ~OpenTileFiles();
  OpenTileFiles(const OpenTileFiles&) = delete;
  OpenTileFiles& operator=(const OpenTileFiles&) = delete;

  // The tile's bytes through its kept descriptor, when one was kept with row,
  // is trusted, and the page cache holds the whole file; nothing otherwise (a
  // descriptor kept with another row is closed): then read the file by its
  // path. Starts a look at the path when one is due. Never waits for the disk.
  std::optional<std::string> read(const TileMeta& row);

  // To take before opening the tile's file for keep().
  Stamp stamp(std::uint8_t z, std::uint32_t x, std::uint32_t y) const;

  // Keeps fd, an open descriptor of the tile's file whose whole content (bytes)
  // was just read and matched row, in place of any kept before; unless the
  // tile was dropped since stamp was taken, or the file is no longer linked or
  // holds another size than row's (then fd is closed). Its fstat may wait for
  // the disk: call it where the read ran.
  void keep(const TileMeta& row, UniqueFd fd, Stamp stamp, std::string_view bytes);

  // Bytes held for kept tiles now.
  std::size_t held_bytes() const { return state_->held_bytes.load(std::memory_order_relaxed); }

  // Closes the tile's kept descriptor, if any; refuses keeps stamped before.
  // Later looks at the path of a descriptor closed this way change nothing.
  void drop(std::uint8_t z, std::uint32_t x, std::uint32_t y);

  // Closes up to n kept descriptors, for an open that found none left.
  void shed(std::size_t n) { state_->table.shed(n); }

  std::size_t size() const { return state_->table.size(); }

  // The descriptors the service may keep in all, given the process's limit on
  // open descriptors and the `in_use` open already (the databases'): half of
  // what is left, at most kMaxBudget, so that clients and upstream transfers
  // keep the rest.
  static constexpr std::size_t kMaxBudget = 16384;
  static std::size_t descriptor_budget(std::size_t in_use);

 private:
  // What a look at a path compares with, and what it reports to.
  struct Look {
    TileKey key;
    std::int64_t fetched_at = 0;
    std::int64_t file_size = 0;
    dev_t device = 0;
    ino_t inode = 0;
  };
  // Shared with the looks under way, which may outlive this object.
  struct State {
    State(std::size_t capacity, LayerLayout layout, SteadyClock now, Offload offload,
          std::size_t byte_budget)
        : layout(std::move(layout)),
          now(std::move(now)),
          closing{std::move(offload)},
          byte_budget(byte_budget),
          table(capacity) {}
    LayerLayout layout;
    SteadyClock now;
    Closing closing;  // its offload also runs the looks
    std::size_t byte_budget;
    std::atomic<std::size_t> held_bytes{0};
    // Looks wait here for the one job that takes them all, so that a layer
    // read steadily costs the pool a job per batch, not one per tile.
    Mutex looks_mutex;
    std::vector<Look> looks_due GUARDED_BY(looks_mutex);
    bool looks_job_posted GUARDED_BY(looks_mutex) = false;
    TileTable<Kept> table;  // last: its descriptors go through closing as it ends
  };
  static void look(const std::shared_ptr<State>& state, const Look& look);
  // Takes the looks due until none is left; the offloaded job.
  static void run_looks(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace quillmap
