/*
 * Opens a layer's connections, answers row lookups from memory before the database, and shares one
 * count of the totals among the calls that arrive while it runs. A lookup goes from the row cache
 * to read() and back into the cache under a stamp. A totals request first looks for outside
 * changes, then takes the remembered sum or counts on the pool; count_mutex_ guards the state that
 * decides who counts and who waits.
 */
#include "storage/layer_database.hpp"

#include <chrono>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/completion.hpp"

#include "storage/tile_rows.hpp"

namespace quillmap {
namespace {

// Rows changed behind the service's back are noticed at once (PRAGMA
// data_version); a fresh sum is taken this often in any case.
constexpr auto kReanchorAfter = std::chrono::hours(1);

}  // namespace

// The validators table is created on the write connection before any reader opens. An early return
// closes the connections opened so far through their destructors.
Result<std::shared_ptr<LayerDatabase>> LayerDatabase::open(const std::string& path,
                                                           std::size_t readers,
                                                           BlockingExecutor pool,
                                                           std::size_t cached_rows,
                                                           bool validators) {
  auto writer = open_db(path);
  if (!writer) return std::unexpected(writer.error());
  if (validators) {
    if (Result<void> created = create_validators_table(*writer); !created) {
      return std::unexpected(created.error());
    }
  }
  auto checkpointer = open_db(path);
  if (!checkpointer) return std::unexpected(checkpointer.error());
  std::vector<sqlite::Connection> read_connections;
  // Zero readers still opens one: scan() computes readers_.size() - 1, which would wrap on an
  // empty vector and index outside it.
  for (std::size_t i = 0; i < std::max<std::size_t>(readers, 1); ++i) {
    auto reader = open_db(path);
    if (!reader) return std::unexpected(reader.error());
    read_connections.push_back(std::move(*reader));
  }
  return std::make_shared<LayerDatabase>(std::move(*writer), std::move(*checkpointer),
                                         std::move(read_connections), pool, cached_rows);
}

LayerDatabase::LayerDatabase(sqlite::Connection writer, sqlite::Connection checkpointer,
                             std::vector<sqlite::Connection> readers, BlockingExecutor pool,
                             std::size_t cached_rows)
    : writer_(std::move(writer), std::move(checkpointer), cached_rows,
              std::max<std::size_t>(readers.size(), 1)),
      pool_(pool) {
  for (auto& reader : readers) readers_.push_back(std::make_unique<Reader>(std::move(reader)));
}

Result<std::optional<TileMeta>> LayerDatabase::lookup(std::uint8_t z, std::uint32_t x,
                                                      std::uint32_t y) {
  RowCache& rows = writer_.rows();
  if (auto row = rows.get(z, x, y)) return row;
  // The stamp must come before the read: a change committed between the two then makes fill()
  // refuse the older row.
  RowCache::Stamp stamp = rows.stamp(z, x, y);
  auto row = read([&](sqlite::Connection& c) { return get_tile_meta(c, z, x, y); });
  // Only a row that exists is cached, so a tile without one goes to the database again on its next
  // lookup.
  if (row && *row) rows.fill(stamp, **row);
  return row;
}

Result<std::optional<ValidatedRow>> LayerDatabase::lookup_validated(std::uint8_t z, std::uint32_t x,
                                                                    std::uint32_t y) {
  return read([&](sqlite::Connection& c) { return get_validated_row(c, z, x, y); });
}

boost::asio::awaitable<Result<LayerTotals>> LayerDatabase::recorded_totals() {
  // This runs before the remembered totals are consulted, so that a sum made stale by another
  // connection is not returned.
  auto notice = [this] { return writer_.notice_outside_changes(); };
  if (Result<void> noticed = co_await run_blocking(pool_, std::move(notice)); !noticed) {
    co_return std::unexpected(noticed.error());
  }
  if (auto total = writer_.total().get(std::chrono::steady_clock::now(), kReanchorAfter)) {
    co_return *total;
  }
  bool already_counting = false;
  {
    // Testing and setting the flag under one lock lets a single caller start the count, even when
    // several found no totals at once.
    MutexLock lock(count_mutex_);
    already_counting = counting_;
    if (!already_counting) {
      counting_ = true;
      ++counts_started_;
    }
  }
  if (already_counting) co_return co_await running_count();
  auto anchor = [this] {
    // scan() rather than read(), so that counting the whole table never occupies the write
    // connection.
    return scan([this](sqlite::Connection& c) { return writer_.anchor_total(c); });
  };
  Result<LayerTotals> counted = co_await run_blocking(pool_, std::move(anchor));
  std::vector<std::move_only_function<void(Result<LayerTotals>)>> waiters;
  {
    MutexLock lock(count_mutex_);
    // The flag, the result and the list of waiters change in one critical section: a handler is
    // either in the swapped list or arrives later, sees counting_ false and takes last_count_. A
    // failed count clears the flag too, so a later call can start another.
    counting_ = false;
    last_count_ = counted;
    waiters.swap(count_waiters_);
  }
  for (auto& waiter : waiters) waiter(counted);
  co_return counted;
}

boost::asio::awaitable<Result<LayerTotals>> LayerDatabase::running_count() {
  auto initiate = [this](auto handler) {
    auto done = resume_at_home(std::move(handler));
    MutexLock lock(count_mutex_);
    // The count may have ended since recorded_totals() released the mutex, so the flag is tested
    // again; a handler queued after the swap would wait for a count that nobody has started.
    if (counting_) {
      count_waiters_.push_back(std::move(done));
    } else {
      done(last_count_);  // it ended meanwhile
    }
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(Result<LayerTotals>)>(std::move(initiate),
                                                                boost::asio::use_awaitable);
}

Result<void> LayerDatabase::close() {
  // Readers close before the writer, as a snapshot still held by one could keep the final
  // checkpoint from emptying the log.
  for (auto& reader : readers_) {
    MutexLock lock(reader->mutex);
    reader->connection.close();
  }
  return writer_.close();
}

}  // namespace quillmap
