#include "storage/write_batcher.hpp"

#include <sqlite3.h>

#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "runtime/completion.hpp"
#include "storage/tile_rows.hpp"
#include "storage/tile_validators.hpp"

namespace quillmap {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "quillmap::cache";

}  // namespace

Result<WriteEffect> apply_write(sqlite::Connection& connection, const TileWrite& write) {
  if (write.kind == TileWrite::Kind::Touch) {
    Result<void> done = touch_accessed(connection, write.z, write.x, write.y, write.now);
    if (!done) return std::unexpected(done.error());
    return WriteEffect{{}, sqlite3_changes(connection.handle()) > 0};
  }
  if (write.kind == TileWrite::Kind::Accessed) {
    Result<bool> raised = raise_accessed(connection, write.z, write.x, write.y, write.now);
    if (!raised) return std::unexpected(raised.error());
    return WriteEffect{{}, *raised};
  }
  if (write.kind == TileWrite::Kind::Revalidated) {
    Result<bool> renewed = revalidate_tile_row(connection, write.z, write.x, write.y, write.now,
                                               write.read_fetched_at, write.file_size);
    if (!renewed) return std::unexpected(renewed.error());
    // The row's update dropped its validators (tile_validators): they are written again.
    if (*renewed && write.validators) {
      Result<void> kept =
          put_tile_validators(connection, write.z, write.x, write.y, *write.validators);
      if (!kept) return std::unexpected(kept.error());
    }
    return WriteEffect{{}, *renewed};
  }
  if (write.kind == TileWrite::Kind::Expire) {
    Result<bool> expired = expire_tile_row(connection, write.z, write.x, write.y);
    if (!expired) return std::unexpected(expired.error());
    return WriteEffect{{}, *expired};
  }
  auto old = get_tile_meta(connection, write.z, write.x, write.y);
  if (!old) return std::unexpected(old.error());
  // Differences wrap, as the totals do: a damaged row may hold any size.
  std::uint64_t before = *old ? wrapping((*old)->file_size) : 0;
  if (write.kind == TileWrite::Kind::Purge &&
      (!*old || (*old)->fetched_at != write.now || (*old)->file_size != write.file_size)) {
    return WriteEffect{};  // gone, or stored again since it was read: not this purge's row
  }
  WriteEffect effect;
  effect.changed = old->has_value();
  Result<void> done;
  if (write.kind == TileWrite::Kind::Store) {
    done = write_tile_row(connection, write.z, write.x, write.y, write.now, write.file_size);
    if (done && write.validators) {
      done = put_tile_validators(connection, write.z, write.x, write.y, *write.validators);
    }
    effect.delta.bytes = static_cast<std::int64_t>(wrapping(write.file_size) - before);
    effect.delta.tiles = effect.changed ? 0 : 1;
  } else {
    done = delete_tile_row(connection, write.z, write.x, write.y);
    effect.delta.bytes = static_cast<std::int64_t>(0 - before);
    effect.delta.tiles = effect.changed ? -1 : 0;
  }
  if (!done) return std::unexpected(done.error());
  return effect;
}

namespace {

// The changes of one submit_group(), all in the same batch: completed, in
// order, by the one commit that runs them.
struct Group {
  std::size_t remaining = 0;
  Result<GroupEffect> result = GroupEffect{};
  std::move_only_function<void(Result<GroupEffect>)> complete;  // posts the result to the waiter

  void add(Result<WriteEffect> effect) {
    if (result) result->changed_each.push_back(effect && effect->changed);
    if (result && effect) {
      result->delta = wrapping_sum(result->delta, effect->delta);
      if (effect->changed) ++result->changed;
    } else if (result) {
      result = std::unexpected(effect.error());
    }
    if (--remaining == 0) complete(std::move(result));
  }
};

struct Pending {
  TileWrite write;
  std::move_only_function<void(Result<void>)> complete;  // posts the result to the waiter
  std::shared_ptr<Group> group;  // instead of complete, for a change of a group
  bool barrier = false;          // no change: complete once the commit that takes it is done
};

// What a committed change does to the cached rows.
void update_rows(RowCache& rows, const TileWrite& write, const WriteEffect& effect) {
  switch (write.kind) {
    case TileWrite::Kind::Store:
      rows.put(TileMeta{write.z, write.x, write.y, write.now, write.now, write.file_size});
      return;
    case TileWrite::Kind::Accessed: rows.accessed(write.z, write.x, write.y, write.now); return;
    case TileWrite::Kind::Remove:
    case TileWrite::Kind::Touch: rows.erase(write.z, write.x, write.y); return;
    case TileWrite::Kind::Revalidated:
      if (effect.changed) {
        rows.put(TileMeta{write.z, write.x, write.y, write.now, write.now, write.file_size});
      }
      return;
    case TileWrite::Kind::Expire:
    case TileWrite::Kind::Purge:
      if (effect.changed) rows.erase(write.z, write.x, write.y);
      return;
  }
}

// PRAGMA data_version: changes whenever another connection has committed.
Result<std::int64_t> data_version(sqlite::Connection& connection) {
  auto stmt = connection.cached("PRAGMA data_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  return (*stmt)->column_int64(0);
}

// A transaction can be left open on the write connection by maintenance through
// locked() or by a ROLLBACK that failed. Nothing acknowledged is in it (a change
// is reported done only once its COMMIT returned), and a change run inside it
// would be reported done without being committed: it is rolled back first.
Result<void> end_stray_transaction(sqlite::Connection& connection) {
  if (sqlite3_get_autocommit(connection.handle()) != 0) return ok();
  log::warn(kLogTarget, "Rolled back a transaction left open on the write connection");
  if (auto rolled = connection.execute_batch("ROLLBACK"); !rolled) return rolled;
  if (sqlite3_get_autocommit(connection.handle()) == 0) {
    return fail("a transaction stays open on the write connection");
  }
  return ok();
}

// A write transaction that takes the write lock at once, so that another
// process holding it makes BEGIN wait out the busy time-out. A deferred BEGIN
// would read first and then fail on the upgrade to writing without waiting.
Result<void> begin(sqlite::Connection& connection) {
  return connection.execute_batch("BEGIN IMMEDIATE");
}

void roll_back(sqlite::Connection& connection) {
  if (sqlite3_get_autocommit(connection.handle()) == 0) {
    (void)connection.execute_batch("ROLLBACK");
  }
}

// One change in a transaction of its own.
Result<WriteEffect> commit_alone(sqlite::Connection& connection, const TileWrite& write) {
  if (auto begun = begin(connection); !begun) return std::unexpected(begun.error());
  Result<WriteEffect> applied = apply_write(connection, write);
  Result<void> committed = applied ? connection.execute_batch("COMMIT") : ok();
  if (applied && committed) return applied;
  roll_back(connection);
  return std::unexpected(applied ? committed.error() : applied.error());
}

// Runs the batch as one transaction. When it fails, it is rolled back and each
// change runs on its own, unless the failure was the database being locked by
// another process (each change alone would wait as long and fail the same way)
// or the rollback failed: then every change gets the batch's error. What is
// committed is reported to the total.
std::vector<Result<WriteEffect>> commit_batch(sqlite::Connection& connection,
                                              const std::vector<Pending>& batch,
                                              RecordedTotal& total) {
  std::vector<Result<WriteEffect>> results;
  if (Result<void> clean = end_stray_transaction(connection); !clean) {
    results.assign(batch.size(), std::unexpected(clean.error()));
    return results;
  }
  if (batch.size() > 1) {
    results.reserve(batch.size());
    Result<void> outcome = begin(connection);
    LayerTotals delta;
    for (auto it = batch.begin(); outcome && it != batch.end(); ++it) {
      Result<WriteEffect> applied = apply_write(connection, it->write);
      if (applied) {
        delta = wrapping_sum(delta, applied->delta);
        results.push_back(*applied);
      } else {
        outcome = std::unexpected(applied.error());
      }
    }
    if (outcome) outcome = connection.execute_batch("COMMIT");
    if (outcome) {
      total.add(delta);
      return results;
    }
    results.clear();
    roll_back(connection);
    bool locked_out = outcome.error().kind == ErrorKind::Busy;
    if (locked_out || sqlite3_get_autocommit(connection.handle()) == 0) {
      results.assign(batch.size(), std::unexpected(outcome.error()));
      return results;
    }
  }
  for (const Pending& pending : batch) {
    Result<WriteEffect> applied = commit_alone(connection, pending.write);
    if (applied) total.add(applied->delta);
    results.push_back(std::move(applied));
  }
  return results;
}

// A passive checkpoint never waits for the writer or the readers; it copies what
// no reader still needs. A failed one is simply tried again at the next.
void checkpoint(sqlite::Connection& connection) {
  sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                            nullptr);
}

}  // namespace

struct WriteBatcher::Shared : std::enable_shared_from_this<Shared> {
  Shared(sqlite::Connection c, sqlite::Connection k, BlockingExecutor p, std::size_t cached_rows,
         std::size_t access_parts)
      : connection(std::move(c)),
        checkpointer(std::move(k)),
        pool(p),
        rows(cached_rows),
        accesses(access_parts) {}

  Mutex connection_mutex;
  sqlite::Connection connection GUARDED_BY(connection_mutex);
  int wal_frames GUARDED_BY(connection_mutex) = 0;  // as the last commit left the log
  // As the write connection last read it; another value means outside changes.
  std::optional<std::int64_t> data_version GUARDED_BY(connection_mutex);
  // Thread-safe itself; changed only with the commits, under connection_mutex,
  // so that a snapshot's mark falls between two commits.
  RecordedTotal total;

  sqlite::Connection checkpointer;  // used by one checkpoint job at a time
  BlockingExecutor pool;
  RowCache rows;                // thread-safe itself; commits keep it true
  PendingAccessTimes accesses;  // thread-safe itself; every commit takes what it holds

  Mutex mutex;
  CondVar commit_done;
  std::vector<Pending> queue GUARDED_BY(mutex);
  bool commit_scheduled GUARDED_BY(mutex) = false;
  bool committing GUARDED_BY(mutex) = false;
  bool held GUARDED_BY(mutex) = false;            // commits wait for the end of a checkpoint
  bool checkpointing GUARDED_BY(mutex) = false;   // a checkpoint job is queued or running
  bool write_accesses GUARDED_BY(mutex) = false;  // many access times, or the last commit, wait
  bool look_outside GUARDED_BY(mutex) = false;    // the next commit checks data_version first
  std::shared_ptr<const std::function<void(std::uint64_t)>> access_failures GUARDED_BY(mutex);
  // The log's length when the last checkpoint started.
  int checkpointed_frames GUARDED_BY(mutex) = 0;

  // Called by SQLite inside a commit on the write connection.
  static int on_wal_commit(void* self, sqlite3*, const char*, int frames) {
    auto* shared = static_cast<Shared*>(self);
    shared->connection_mutex.assert_held();
    shared->wal_frames = frames;
    return SQLITE_OK;
  }

  void enqueue(Pending pending) {
    MutexLock lock(mutex);
    queue.push_back(std::move(pending));
    schedule_commit();
  }

  // All of the group's changes join the queue at once, so one batch takes them all.
  void enqueue_group(std::vector<TileWrite> writes, std::shared_ptr<Group> group) {
    MutexLock lock(mutex);
    for (const TileWrite& write : writes) queue.push_back(Pending{write, nullptr, group});
    schedule_commit();
  }

  // Starts a commit on the pool unless one is running or waiting to run; the
  // changes queued until it starts all go into it.
  void schedule_commit() REQUIRES(mutex) {
    if (commit_scheduled || committing || held) return;
    if (queue.empty() && !write_accesses && !look_outside) return;
    commit_scheduled = true;
    asio::post(pool, [self = shared_from_this()] { self->commit(); });
  }

  // Forgets the total and the cached rows when another connection has
  // committed since the last look.
  Result<void> notice_outside_changes() REQUIRES(connection_mutex) {
    Result<std::int64_t> version = quillmap::data_version(connection);
    if (!version) return std::unexpected(version.error());
    if (*version != data_version) {
      total.invalidate();
      rows.clear();
    }
    data_version = *version;
    return ok();
  }

  void commit() {
    std::vector<Pending> queued;
    bool look = false;
    std::shared_ptr<const std::function<void(std::uint64_t)>> on_access_failures;
    {
      MutexLock lock(mutex);
      commit_scheduled = false;
      if (committing || held) return;  // whoever ends those schedules the next commit
      committing = true;
      queued.swap(queue);
      look = std::exchange(look_outside, false);
      write_accesses = false;
      on_access_failures = access_failures;
    }
    // Taken after the queue, so a barrier queued after its caller's accesses
    // finds them in this batch.
    std::vector<AccessTime> accessed = accesses.take();
    std::vector<Pending> batch;
    std::vector<Pending> barriers;
    batch.reserve(accessed.size() + queued.size());
    for (const AccessTime& a : accessed) {
      TileWrite write = TileWrite::accessed(a.tile.z, a.tile.x, a.tile.y, a.second);
      batch.push_back(Pending{write, nullptr, nullptr});
    }
    for (Pending& pending : queued) {
      (pending.barrier ? barriers : batch).push_back(std::move(pending));
    }
    std::vector<Result<WriteEffect>> results;
    int frames = 0;
    {
      MutexLock lock(connection_mutex);
      if (look) (void)notice_outside_changes();  // a failed look is tried at the next
      if (!batch.empty()) results = commit_batch(connection, batch, total);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (results[i]) update_rows(rows, batch[i].write, *results[i]);
      }
      frames = wal_frames;
    }
    {
      MutexLock lock(mutex);
      committing = false;
      commit_done.notify_all();
      if (frames < checkpointed_frames) checkpointed_frames = 0;  // the log started over
      if (frames - checkpointed_frames >= kCheckpointFrames && !checkpointing) {
        checkpointing = true;
        checkpointed_frames = frames;
        bool restart = frames >= kRestartFrames;
        asio::post(pool, [self = shared_from_this(), restart] { self->run_checkpoint(restart); });
      }
      if (frames >= kHoldFrames && checkpointing) held = true;  // released by the checkpoint
      schedule_commit();
    }
    std::uint64_t failed_accesses = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].group) {
        batch[i].group->add(std::move(results[i]));
      } else if (!batch[i].complete) {
        if (!results[i]) ++failed_accesses;
      } else if (results[i]) {
        batch[i].complete(ok());
      } else {
        batch[i].complete(std::unexpected(results[i].error()));
      }
    }
    if (failed_accesses > 0 && on_access_failures) (*on_access_failures)(failed_accesses);
    for (Pending& barrier : barriers) barrier.complete(ok());
  }

  // On the pool: copies the log alongside the commits. Once the log is long,
  // it then holds the commits while it copies what they added meanwhile, so
  // that the next commit finds the whole log copied and starts it over.
  void run_checkpoint(bool restart) {
    checkpoint(checkpointer);
    if (restart) {
      {
        MutexLock lock(mutex);
        held = true;
        while (committing) commit_done.wait(mutex);
      }
      checkpoint(checkpointer);
    }
    MutexLock lock(mutex);
    held = false;
    checkpointing = false;
    schedule_commit();
  }
};

WriteBatcher::WriteBatcher(sqlite::Connection connection, sqlite::Connection checkpointer,
                           std::size_t cached_rows, std::size_t access_parts)
    : shared_(std::make_shared<Shared>(std::move(connection), std::move(checkpointer),
                                       threads_.get_executor(), cached_rows, access_parts)) {
  // Replaces SQLite's automatic checkpoint, which would run inside a commit.
  MutexLock lock(shared_->connection_mutex);
  sqlite3_wal_hook(shared_->connection.handle(), &Shared::on_wal_commit, shared_.get());
  if (auto version = data_version(shared_->connection)) shared_->data_version = *version;
}

WriteBatcher::~WriteBatcher() {
  {
    MutexLock lock(shared_->mutex);
    shared_->write_accesses = true;
    shared_->schedule_commit();
  }
  threads_.join();
}

Result<void> WriteBatcher::close() {
  {
    MutexLock lock(shared_->mutex);
    shared_->write_accesses = true;
    shared_->schedule_commit();
  }
  threads_.join();
  MutexLock lock(shared_->connection_mutex);
  // A checkpoint held up by another process's reader is SQLITE_BUSY here, where
  // the pragma would report it only in its result row.
  int rc = sqlite3_wal_checkpoint_v2(shared_->connection.handle(), nullptr,
                                     SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  Result<void> checkpointed = ok();
  if (rc != SQLITE_OK) {
    checkpointed = fail(std::string("the log could not be emptied: ") + sqlite3_errstr(rc));
  }
  shared_->checkpointer.close();
  shared_->connection.close();
  return checkpointed;
}

Mutex& WriteBatcher::connection_mutex() {
  return shared_->connection_mutex;
}

sqlite::Connection& WriteBatcher::connection() NO_THREAD_SAFETY_ANALYSIS {
  return shared_->connection;
}

const RecordedTotal& WriteBatcher::total() const {
  return shared_->total;
}

void WriteBatcher::invalidate_total() {
  shared_->total.invalidate();
  shared_->rows.clear();
}

RowCache& WriteBatcher::rows() {
  return shared_->rows;
}

Result<void> WriteBatcher::notice_outside_changes() {
  MutexLock lock(shared_->connection_mutex);
  return shared_->notice_outside_changes();
}

void WriteBatcher::record_access(std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                 std::int64_t second) {
  shared_->rows.accessed(z, x, y, second);
  if (shared_->accesses.record({z, x, y}, second)) {
    MutexLock lock(shared_->mutex);
    shared_->write_accesses = true;
    shared_->schedule_commit();
  }
}

void WriteBatcher::upkeep() {
  MutexLock lock(shared_->mutex);
  shared_->look_outside = true;
  shared_->schedule_commit();
}

void WriteBatcher::on_access_write_failures(std::function<void(std::uint64_t)> hook) {
  MutexLock lock(shared_->mutex);
  shared_->access_failures =
      std::make_shared<const std::function<void(std::uint64_t)>>(std::move(hook));
}

asio::awaitable<Result<void>> WriteBatcher::flush_access_times() {
  auto initiate = [shared = shared_](auto handler) {
    Pending barrier{TileWrite{}, resume_at_home(std::move(handler)), nullptr, true};
    MutexLock lock(shared->mutex);
    shared->queue.push_back(std::move(barrier));
    shared->schedule_commit();
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(
      std::move(initiate), asio::use_awaitable);
}

Result<LayerTotals> WriteBatcher::anchor_total(sqlite::Connection& reader) {
  RecordedTotal::Mark mark;
  {
    // The snapshot starts between two commits, and the mark with it; it sees
    // every outside change so far.
    MutexLock lock(shared_->connection_mutex);
    (void)shared_->notice_outside_changes();
    if (auto begun = reader.execute_batch("BEGIN; SELECT 1 FROM tiles LIMIT 1"); !begun) {
      if (sqlite3_get_autocommit(reader.handle()) == 0) (void)reader.execute_batch("ROLLBACK");
      return std::unexpected(begun.error());
    }
    mark = shared_->total.mark();
  }
  Result<LayerTotals> snapshot = layer_totals(reader);
  (void)reader.execute_batch("COMMIT");
  if (!snapshot) return snapshot;
  shared_->total.anchor(mark, *snapshot, std::chrono::steady_clock::now());
  if (auto now = shared_->total.get()) return *now;
  return *snapshot;  // maintenance changed rows meanwhile; the next call counts again
}

asio::awaitable<Result<void>> WriteBatcher::submit(TileWrite write) {
  auto initiate = [shared = shared_](auto handler, TileWrite write) {
    shared->enqueue(Pending{write, resume_at_home(std::move(handler)), nullptr});
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(
      std::move(initiate), asio::use_awaitable, write);
}

asio::awaitable<Result<void>> WriteBatcher::submit_after(
    BlockingExecutor pool, std::move_only_function<Result<TileWrite>()> prepare) {
  auto initiate = [shared = shared_, pool](auto handler,
                                           std::move_only_function<Result<TileWrite>()> prepare) {
    asio::post(pool, [shared, done = resume_at_home(std::move(handler)),
                      prepare = std::move(prepare)]() mutable {
      Result<TileWrite> write = call_catching(prepare);
      if (write) {
        shared->enqueue(Pending{*write, std::move(done), nullptr});
      } else {
        done(Result<void>(std::unexpected(write.error())));
      }
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(
      std::move(initiate), asio::use_awaitable, std::move(prepare));
}

asio::awaitable<Result<GroupEffect>> WriteBatcher::submit_group(std::vector<TileWrite> writes) {
  if (writes.empty()) co_return GroupEffect{};
  auto initiate = [shared = shared_](auto handler, std::vector<TileWrite> writes) {
    auto group = std::make_shared<Group>();
    group->remaining = writes.size();
    group->complete = resume_at_home(std::move(handler));
    shared->enqueue_group(std::move(writes), std::move(group));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(Result<GroupEffect>)>(
      std::move(initiate), asio::use_awaitable, std::move(writes));
}

}  // namespace quillmap
