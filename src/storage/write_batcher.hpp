// Group commit for one layer's metadata database, and its checkpoints.
//
// Requests hand their row changes (a stored tile's row, an expired or evicted
// tile's row) to the layer's WriteBatcher and wait. Commits run
// on the batcher's own two threads, so that no file operation can delay them,
// one at a time per layer: the first change that finds no
// commit running starts one, and every change queued until it begins joins it,
// so that all of them go to SQLite as one transaction; changes arriving while it
// runs form the next batch. Nothing ever waits for a timer to fill a batch, and
// no worker thread waits for a commit. Each waiter is resumed once the commit
// holding its change is done, so no response goes out before its row is durable
// as a statement of its own would be. A failed batch is rolled back and its
// changes run again one by one, each committed on its own, so every waiter gets
// the result its change alone would get; only when another process holds the
// database locked does every change get that error at once, instead of each
// waiting out the busy time-out again.
//
// Every transaction takes the write lock as it begins (BEGIN IMMEDIATE), so that
// another process holding it (the sqlite3 shell, a backup) makes a commit wait
// out the busy time-out rather than fail; a transaction left open on the write
// connection is rolled back before a batch, never joined.
//
// SQLite's automatic checkpoint would run inside a commit; it is off. Whenever
// the write-ahead log has grown by kCheckpointFrames frames, a checkpoint runs
// on the second thread, on a connection of its own, alongside the commits. A log
// only starts over at a commit that finds all of it copied, which commits
// arriving back to back never do: once the log holds kRestartFrames frames, the
// checkpoint holds the commits (queued, no thread blocked) while it copies the
// last frames, so the log stays bounded. When checkpoints fall behind (a slow
// disk, a busy machine) and the log passes kHoldFrames while one runs, commits
// wait for it to end, so the log stays bounded however fast changes arrive.
//
// Every commit also reports how it changed the sum of file_size and the number
// of rows to the layer's RecordedTotal, so that eviction never scans the table
// under load: one count over a read snapshot (anchor_total) anchors it, and
// notice_outside_changes forgets it when another connection changed the rows.
//
// Hits do not wait for a commit at all: record_access() notes the second in
// memory (PendingAccessTimes), and every commit writes what is pending, raising
// each row's access time (never lowering it, never bringing back a row). A
// commit runs for them when upkeep() asks (the service does every half
// second) or when many pile up; flush_access_times() waits for one.
//
// The batcher also keeps the layer's RowCache true to what it commits, before
// any waiter of a commit resumes, and clears it when upkeep() finds that
// another process changed the database (PRAGMA data_version).
//
//   WriteBatcher writer(std::move(connection), std::move(checkpoint_connection));
//   Result<void> done = co_await writer.submit(TileWrite::store(z, x, y, now, size));
//   writer.record_access(z, x, y, now);
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "runtime/blocking.hpp"
#include "storage/access_times.hpp"
#include "storage/recorded_total.hpp"
#include "storage/row_cache.hpp"
#include "storage/sqlite.hpp"
#include "storage/tile_validators.hpp"

namespace quillmap {

// One change of a row of the tiles table.
struct TileWrite {
  enum class Kind {
    Touch,        // last_accessed_at = now, when the row exists
    Store,        // insert or overwrite the row: both times now, and file_size; then the
                  // validators, when given (the table exists: tile_validators)
    Remove,       // delete the row, if any
    Expire,       // fetched_at = 0 (stale for any TTL), when the row exists
    Purge,        // delete the row if it still holds fetched_at = now and file_size,
                  // that is, if the tile was not stored again since the row was read
    Accessed,     // last_accessed_at = now, when the row exists and holds an earlier time
    Revalidated,  // the upstream said the copy is current: both times now, when the row
                  // still holds fetched_at = read_fetched_at and file_size (the row
                  // that was read); then the validators, as for Store
  };
  Kind kind = Kind::Touch;
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::int64_t now = 0;
  std::int64_t file_size = 0;
  std::int64_t read_fetched_at = 0;                            // Revalidated only
  std::shared_ptr<const TileValidators> validators = nullptr;  // Store and Revalidated; may be null

  static TileWrite touch(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::int64_t now) {
    return {Kind::Touch, z, x, y, now, 0};
  }
  static TileWrite store(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::int64_t now,
                         std::int64_t file_size,
                         std::shared_ptr<const TileValidators> validators = nullptr) {
    return {Kind::Store, z, x, y, now, file_size, 0, std::move(validators)};
  }
  static TileWrite accessed(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::int64_t second) {
    return {Kind::Accessed, z, x, y, second, 0};
  }
  static TileWrite remove(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    return {Kind::Remove, z, x, y, 0, 0};
  }
  static TileWrite expire(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    return {Kind::Expire, z, x, y, 0, 0};
  }
  static TileWrite purge(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::int64_t fetched_at,
                         std::int64_t file_size) {
    return {Kind::Purge, z, x, y, fetched_at, file_size};
  }
  static TileWrite revalidated(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::int64_t now,
                               std::int64_t read_fetched_at, std::int64_t file_size,
                               std::shared_ptr<const TileValidators> validators) {
    return {Kind::Revalidated, z, x, y, now, file_size, read_fetched_at, std::move(validators)};
  }
};

// What a change did.
struct WriteEffect {
  LayerTotals delta;     // what it added to the layer's totals
  bool changed = false;  // it changed a row: the tile had one (for Purge and Revalidated:
                         // as it was read)
};

// What a group of changes did, summed over its changes.
struct GroupEffect {
  LayerTotals delta;
  std::uint64_t changed = 0;       // changes that changed a row
  std::vector<bool> changed_each;  // for each change, in order: it changed a row
};

// Runs the change on the connection and returns its effect (a store or a
// removal reads the row's old size first); SQLite's error unchanged.
Result<WriteEffect> apply_write(sqlite::Connection& connection, const TileWrite& write);

class WriteBatcher {
 public:
  // A checkpoint runs whenever the log has grown by this many frames (SQLite's
  // own threshold for its automatic checkpoint) ...
  static constexpr int kCheckpointFrames = 1000;
  // ... and once it is this long, the log starts over (about 80 MB of 4 KiB pages).
  static constexpr int kRestartFrames = 20000;
  // A log twice that long means checkpoints have fallen behind: past this,
  // commits wait for the running checkpoint.
  static constexpr int kHoldFrames = 2 * kRestartFrames;

  // Takes over the write connection and a second connection for checkpoints,
  // and starts the two threads that run commits and checkpoints. The row cache
  // holds at most cached_rows rows; access times are recorded in
  // access_parts parts (PendingAccessTimes).
  WriteBatcher(sqlite::Connection connection, sqlite::Connection checkpointer,
               std::size_t cached_rows = 0, std::size_t access_parts = 1);
  // Runs the changes already submitted and writes the access times recorded,
  // then joins the threads.
  ~WriteBatcher();

  // For a stop: what the destructor does, then a checkpoint that empties the
  // log (TRUNCATE) and the close of both connections. Nothing may use the
  // batcher afterwards. Errors: the checkpoint's.
  Result<void> close();
  WriteBatcher(const WriteBatcher&) = delete;
  WriteBatcher& operator=(const WriteBatcher&) = delete;

  // Applies the change and resumes the caller, on its own executor, once the
  // change is committed, with the error a statement of its own would have met.
  boost::asio::awaitable<Result<void>> submit(TileWrite write);

  // Runs prepare() on pool and queues the change it returns from there, so that
  // a change that must follow file work (a store's row, after its file) costs one
  // hand-off less than awaiting the two in turn; resumes the caller once the
  // change is committed, or with prepare's error (then nothing is queued).
  boost::asio::awaitable<Result<void>> submit_after(
      BlockingExecutor pool, std::move_only_function<Result<TileWrite>()> prepare);

  // Queues the changes at once, so that they join one batch with whatever else
  // is queued then, and resumes the caller once all are committed, with their
  // summed effect, or the first error any of them met (the others stay
  // committed). When that batch fails, its changes run one by one as any
  // batch's do.
  // For work in chunks (invalidation) that must not starve the requests:
  // each chunk waits its turn like any request's change.
  boost::asio::awaitable<Result<GroupEffect>> submit_group(std::vector<TileWrite> writes);

  // Notes that the tile was served at second, to be written by a later commit;
  // raises the cached row's access time at once. Never blocks on a commit.
  void record_access(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::int64_t second);

  // Resumes the caller once a commit that began after the call, and so wrote
  // every access time recorded before it, is done. Failed writes of access
  // times are not its error: the failure hook counts them.
  boost::asio::awaitable<Result<void>> flush_access_times();

  // Asks for a commit soon that first looks for changes by other processes
  // (clearing the row cache and forgetting the total when there are some) and,
  // as every commit does, writes the access times recorded. Returns at once.
  void upkeep();

  // Called on the commit thread with the number of access times a commit could
  // not write. Set it before the first record_access().
  void on_access_write_failures(std::function<void(std::uint64_t)> hook);

  // The rows this batcher keeps true to its commits.
  RowCache& rows();

  // The sum of file_size over the rows and their number, kept up to date by
  // every commit once anchor_total has anchored them.
  const RecordedTotal& total() const;

  // Counts the rows of a snapshot of the database on `reader` (a connection of
  // its own, used by nothing else meanwhile), anchors total() with it and returns
  // the totals. Holds commits back only while the snapshot starts; blocks for
  // the scan, so run it on the pool. Errors: SQLite's.
  Result<LayerTotals> anchor_total(sqlite::Connection& reader);

  // Forgets the total when another connection (another process) committed
  // changes since the last call or anchor (PRAGMA data_version), so that the
  // next anchor_total counts them. Waits for a running commit, so run it on a
  // pool. Errors: SQLite's.
  Result<void> notice_outside_changes();

  // Runs fn(connection) exclusively, between commits: for maintenance and tests.
  // What fn changes is not reported, so the total is unknown until anchored
  // again, and the row cache starts empty.
  template <class Fn>
  auto locked(Fn&& fn) {
    MutexLock lock(connection_mutex());
    invalidate_total();
    // Cleared again after fn, so that no lookup during it refills a row it changed.
    struct ClearAfter {
      RowCache& rows;
      ~ClearAfter() { rows.clear(); }
    } clear_after{rows()};
    return fn(connection());
  }

  // fn(connection), which must only read, when the write connection is free at
  // once, else nothing.
  template <class Fn>
  auto try_locked(Fn&& fn) -> std::optional<std::invoke_result_t<Fn&, sqlite::Connection&>> {
    if (!connection_mutex().try_lock()) return std::nullopt;
    MutexLock lock(connection_mutex(), std::adopt_lock);
    return fn(connection());
  }

 private:
  struct Shared;  // the connections and the queue, shared with scheduled commits
  Mutex& connection_mutex();
  // The write connection; use it only with connection_mutex() held.
  sqlite::Connection& connection();
  // Forgets the total and the cached rows.
  void invalidate_total();

  boost::asio::thread_pool threads_{2};  // commits, and checkpoints beside them
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillmap
