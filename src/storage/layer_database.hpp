// A layer's metadata database as the service uses it: the write connection
// behind a WriteBatcher (group commit and checkpoints, on threads of their own),
// a read connection per worker thread, and the rows of recently requested
// tiles in memory (RowCache). A lookup that the cache cannot answer runs on the
// write connection when it is free, whose page cache stays valid across its own
// commits, and otherwise on the calling thread's read connection, so that it
// never waits for a commit. Hits record their access times in memory; the
// batcher writes them with its next commit.
//
//   auto db = LayerDatabase::open(path, workers + 1, blocking, cached_rows);
//   auto meta = (*db)->lookup(z, x, y);
//   (*db)->record_access(z, x, y, now);
//   Result<void> done = co_await (*db)->write(TileWrite::expire(z, x, y));
//
// The layer's recorded totals (the sum of file_size over its rows, and their
// number) come from the WriteBatcher, which every commit keeps up to date; no
// caller scans the table.
//
// Thread-safe. Lookups see committed rows only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/io_threads.hpp"
#include "storage/sqlite.hpp"
#include "storage/tile_rows.hpp"
#include "storage/tile_validators.hpp"
#include "storage/write_batcher.hpp"

namespace quillmap {

class LayerDatabase {
 public:
  // Opens the database with open_db (creating it and its schema when needed) for
  // writing, then `readers` read connections (at least one) and a connection for
  // checkpoints; keeps at most cached_rows rows in memory. With validators, the
  // tile_validators table is created when missing (storage/tile_validators);
  // without, the schema is left as it is. Errors: open_db's, the table's creation's.
  static Result<std::shared_ptr<LayerDatabase>> open(const std::string& path, std::size_t readers,
                                                     BlockingExecutor pool,
                                                     std::size_t cached_rows = 0,
                                                     bool validators = false);

  LayerDatabase(sqlite::Connection writer, sqlite::Connection checkpointer,
                std::vector<sqlite::Connection> readers, BlockingExecutor pool,
                std::size_t cached_rows = 0);

  // The tile's row: from memory when cached, else read as read() does and
  // cached. Errors: SQLite's.
  Result<std::optional<TileMeta>> lookup(std::uint8_t z, std::uint32_t x, std::uint32_t y);

  // The tile's row with its upstream validators, read together as read() does,
  // never from the row cache; nothing without a row or validators. Only for a
  // database opened with validators. Errors: SQLite's.
  Result<std::optional<ValidatedRow>> lookup_validated(std::uint8_t z, std::uint32_t x,
                                                       std::uint32_t y);

  // Notes that the tile was served at second (WriteBatcher::record_access):
  // written by a later commit, never waited for.
  void record_access(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::int64_t second) {
    writer_.record_access(z, x, y, second);
  }

  // Resumes once every access time recorded before the call is written (or
  // failed, which the failure hook counts).
  boost::asio::awaitable<Result<void>> flush_access_times() { return writer_.flush_access_times(); }

  // For a stop, once nothing else uses the database: writes what is queued and
  // the access times recorded, empties the log and closes every connection, so
  // that meta.db stands alone on disk. Errors: the checkpoint's.
  Result<void> close();

  // The periodic upkeep (WriteBatcher::upkeep): a look for other processes'
  // changes and a write of the access times recorded.
  void upkeep() { writer_.upkeep(); }

  // See WriteBatcher::on_access_write_failures.
  void on_access_write_failures(std::function<void(std::uint64_t)> hook) {
    writer_.on_access_write_failures(std::move(hook));
  }
  LayerDatabase(const LayerDatabase&) = delete;
  LayerDatabase& operator=(const LayerDatabase&) = delete;

  // Runs fn(connection) for a read outside any transaction: on the write
  // connection when it is free, else on the calling worker thread's read
  // connection (IoThreads::current_index; the last one for other threads).
  template <class Fn>
  auto read(Fn&& fn) {
    if (auto done = writer_.try_locked(fn)) return std::move(*done);
    return scan(std::forward<Fn>(fn));
  }

  // Runs fn(connection) on the calling thread's read connection only, never on
  // the write connection: for long reads that must not hold up commits.
  template <class Fn>
  auto scan(Fn&& fn) {
    std::size_t index = std::min(IoThreads::current_index(), readers_.size() - 1);
    Reader& reader = *readers_[index];
    MutexLock lock(reader.mutex);
    return fn(reader.connection);
  }

  // Applies the change through the group commit; resumes once it is committed.
  boost::asio::awaitable<Result<void>> write(TileWrite write) { return writer_.submit(write); }

  // Runs prepare() on the blocking pool, then applies the change it returns
  // through the group commit (WriteBatcher::submit_after).
  boost::asio::awaitable<Result<void>> write_after(
      std::move_only_function<Result<TileWrite>()> prepare) {
    return writer_.submit_after(pool_, std::move(prepare));
  }

  // Applies the changes in one batch of the group commit (WriteBatcher::submit_group).
  boost::asio::awaitable<Result<GroupEffect>> write_group(std::vector<TileWrite> writes) {
    return writer_.submit_group(std::move(writes));
  }

  // The sum of file_size over the rows and their number, as committed. Comes from
  // memory; the first call, and the first an hour after the last count, after
  // locked() or after another connection changed the database (the sqlite3
  // shell, a restored backup), counts a snapshot on the pool instead, alongside
  // the requests. One count runs at a time: a call that finds one running waits
  // for its result. Errors: SQLite's.
  boost::asio::awaitable<Result<LayerTotals>> recorded_totals();

  // How many counts recorded_totals() has started; for tests.
  std::uint64_t counts_started() const {
    MutexLock lock(count_mutex_);
    return counts_started_;
  }

  // The totals as far as they are known, without counting: nothing before the
  // first recorded_totals() or after locked().
  std::optional<LayerTotals> known_totals() const { return writer_.total().get(); }

  // Runs fn(connection) on the write connection, exclusively: for tests and maintenance.
  template <class Fn>
  auto locked(Fn&& fn) {
    return writer_.locked(std::forward<Fn>(fn));
  }

 private:
  struct Reader {
    explicit Reader(sqlite::Connection c) : connection(std::move(c)) {}
    Mutex mutex;
    sqlite::Connection connection GUARDED_BY(mutex);
  };

  // Waits for the count under way and returns its result.
  boost::asio::awaitable<Result<LayerTotals>> running_count();

  WriteBatcher writer_;
  std::vector<std::unique_ptr<Reader>> readers_;
  BlockingExecutor pool_;

  mutable Mutex count_mutex_;
  bool counting_ GUARDED_BY(count_mutex_) = false;
  std::uint64_t counts_started_ GUARDED_BY(count_mutex_) = 0;
  Result<LayerTotals> last_count_ GUARDED_BY(count_mutex_) = LayerTotals{};
  std::vector<std::move_only_function<void(Result<LayerTotals>)>> count_waiters_
      GUARDED_BY(count_mutex_);
};

}  // namespace quillmap
