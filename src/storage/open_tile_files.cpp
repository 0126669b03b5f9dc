/*
 * Keeps descriptors of tile files in a table and serves reads through them, checking now and then
 * that a file's path still names it. A read visits the tile's entry; when the last check is old
 * enough, it queues a look, and one posted job runs the queued looks in batches. Without an
 * offload the read runs the look itself and visits the entry again. A look renews the entry's
 * checked time or erases the entry. Descriptors that leave the table are closed through the
 * offload until the destructor switches to closing at once.
 */
#include "storage/open_tile_files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

namespace quillmap {

OpenTileFiles::KeptFd& OpenTileFiles::KeptFd::operator=(KeptFd&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far goes through retire() first; assigning straight to fd_ would
    // close it on this thread.
    retire();
    fd_ = std::move(other.fd_);
    closing_ = std::exchange(other.closing_, nullptr);
  }
  return *this;
}

void OpenTileFiles::KeptFd::retire() {
  if (fd_.get() < 0) return;
  if (closing_ != nullptr && closing_->offload && !closing_->at_once.load()) {
    closing_->offload([fd = std::move(fd_)] {});  // closed where the job runs
  } else {
    fd_ = UniqueFd();
  }
}

// Adds nothing to the counter: keep() has already added the size, and release() takes the same
// size off again.
OpenTileFiles::HeldBytes::HeldBytes(std::string bytes, std::atomic<std::size_t>* held)
    : bytes_(std::make_unique<const std::string>(std::move(bytes))), held_(held) {}

OpenTileFiles::HeldBytes& OpenTileFiles::HeldBytes::operator=(HeldBytes&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::move(other.bytes_);
    held_ = std::exchange(other.held_, nullptr);
  }
  return *this;
}

void OpenTileFiles::HeldBytes::release() {
  if (held_ != nullptr && bytes_) held_->fetch_sub(bytes_->size(), std::memory_order_relaxed);
  bytes_.reset();
  held_ = nullptr;
}

OpenTileFiles::OpenTileFiles(std::size_t capacity, LayerLayout layout, SteadyClock now,
                             Offload offload, std::size_t byte_budget)
    : state_(std::make_shared<State>(capacity, std::move(layout), std::move(now),
                                     std::move(offload), byte_budget)) {}

std::optional<std::string> OpenTileFiles::read(const TileMeta& row) {
  const TileKey key{row.z, row.x, row.y};
  const auto now = state_->now();
  std::optional<Look> due;
  std::optional<std::string> bytes;
  // Runs inside the table's visit and says whether the entry stays; the bytes and a due look leave
  // through the captured variables, so the look is run or queued after the visit.
  auto read_kept = [&](Kept& kept) {
    if (kept.fetched_at != row.fetched_at || kept.file_size != row.file_size) {
      return TileTable<Kept>::Erase;
    }
    if (!kept.looking && now - kept.checked >= kLookAfter) {
      kept.looking = true;
      kept.look_began = now;
      due = Look{key, kept.fetched_at, kept.file_size, kept.device, kept.inode};
      if (!state_->closing.offload) return TileTable<Kept>::Keep;  // read once the look has ended
    }
    // Trusted until kRecheckAfter, and through a look begun meanwhile that has
    // not returned (a stalled file system).
    bool trusted = now - kept.checked < kRecheckAfter ||
                   (kept.looking && kept.look_began - kept.checked < kRecheckAfter);
    // With a check at 0 ms and a look begun at 600 ms, reads are served until that look returns,
    // however late. A look begun at 1200 ms came after the trust had ended, so reads return
    // nothing until it succeeds.
    if (!trusted) return TileTable<Kept>::Keep;
    if (kept.bytes.get()) {
      bytes = *kept.bytes.get();
      return TileTable<Kept>::Keep;
    }
    std::string data;
    auto whole = read_cached(kept.fd.get(), static_cast<std::size_t>(row.file_size), data);
    if (!whole) return TileTable<Kept>::Erase;
    // Not all in the page cache: the caller reads it off the event loop.
    if (*whole) bytes = std::move(data);
    return TileTable<Kept>::Keep;
  };
  state_->table.visit(key, read_kept);
  if (!due) return bytes;
  if (!state_->closing.offload) {
    look(state_, *due);
    // The now taken at the start is no later than the renewed checked time, so this second visit
    // starts no further look.
    state_->table.visit(key, read_kept);
    return bytes;
  }
  bool post = false;
  {
    // Queue and flag change under one lock, so a look is either taken by the job already posted or
    // makes this read post one.
    MutexLock lock(state_->looks_mutex);
    state_->looks_due.push_back(*due);
    post = !std::exchange(state_->looks_job_posted, true);
  }
  // Posted after the lock is released, because run_looks takes looks_mutex itself and an offload
  // may run its job at once.
  if (post) state_->closing.offload([state = state_] { run_looks(state); });
  return bytes;
}

void OpenTileFiles::run_looks(const std::shared_ptr<State>& state) {
  std::vector<Look> batch;
  for (;;) {
    {
      MutexLock lock(state->looks_mutex);
      batch.swap(state->looks_due);  // batch was empty: so is looks_due now
      if (batch.empty()) {
        // Cleared under the lock that saw the queue empty; done later, a read could queue a look
        // in between, find the flag set and post nothing.
        state->looks_job_posted = false;
        return;
      }
    }
    for (const Look& due : batch) look(state, due);
    batch.clear();
  }
}

// The stat call comes before the visit, so a slow disk does not hold up the table. A failed stat,
// whatever the reason, counts as a change and erases the entry.
void OpenTileFiles::look(const std::shared_ptr<State>& state, const Look& look) {
  struct stat st {};
  std::string path = state->layout.tile_file(look.key.z, look.key.x, look.key.y);
  bool unchanged = ::stat(path.c_str(), &st) == 0 && st.st_dev == look.device &&
                   st.st_ino == look.inode && st.st_size == look.file_size;
  auto now = state->now();
  state->table.visit(look.key, [&](Kept& kept) {
    bool same = kept.fetched_at == look.fetched_at && kept.device == look.device &&
                kept.inode == look.inode;
    if (!same) return TileTable<Kept>::Keep;  // kept again meanwhile: its own look follows
    kept.looking = false;
    if (!unchanged) return TileTable<Kept>::Erase;
    kept.checked = now;
    return TileTable<Kept>::Keep;
  });
}

OpenTileFiles::~OpenTileFiles() {
  // Must come before clear(), which would otherwise hand the descriptors to the offload.
  state_->closing.at_once = true;
  state_->table.clear();
}

OpenTileFiles::Stamp OpenTileFiles::stamp(std::uint8_t z, std::uint32_t x, std::uint32_t y) const {
  return state_->table.stamp({z, x, y});
}

void OpenTileFiles::keep(const TileMeta& row, UniqueFd fd, Stamp stamp, std::string_view bytes) {
  struct stat st {};
  // Wrapped before the checks, so that a refusal below also closes the descriptor through Closing.
  KeptFd kept_fd(std::move(fd), &state_->closing);
  if (::fstat(kept_fd.get(), &st) != 0 || st.st_nlink == 0 || st.st_size != row.file_size) return;
  HeldBytes held;
  if (state_->byte_budget > 0 && bytes.size() == static_cast<std::size_t>(row.file_size) &&
      !reads_without_waiting(kept_fd.get())) {
    // The size is added before it is compared, so two keeps at once cannot both pass on the same
    // free space. With a budget of 100 and 70 held, 40 more bytes make 110: they are taken off
    // again, and the descriptor is kept without its bytes.
    std::size_t before = state_->held_bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
    if (before + bytes.size() <= state_->byte_budget) {
      held = HeldBytes(std::string(bytes), &state_->held_bytes);
    } else {
      state_->held_bytes.fetch_sub(bytes.size(), std::memory_order_relaxed);
    }
  }
  state_->table.fill({row.z, row.x, row.y}, stamp,
                     Kept{std::move(kept_fd),
                          std::move(held),
                          row.fetched_at,
                          row.file_size,
                          st.st_dev,
                          st.st_ino,
                          state_->now(),
                          {},
                          false});
}

void OpenTileFiles::drop(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  state_->table.erase({z, x, y});
}

std::size_t OpenTileFiles::descriptor_budget(std::size_t in_use) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxBudget;
  }
  auto total = static_cast<std::size_t>(limit.rlim_cur);
  // Also keeps the unsigned subtraction below from wrapping. A limit of 1024 with 24 in use gives
  // 500; one of 65536 with none in use gives 32768, cut to 16384.
  if (in_use >= total) return 0;
  return std::min<std::size_t>(kMaxBudget, (total - in_use) / 2);
}

}  // namespace quillmap
