// A thin RAII layer over the SQLite C API: a connection, prepared statements and
// a per-connection cache of prepared statements keyed by their SQL text.
// Errors carry SQLite's own message, and the kind Busy when another connection
// holds the lock, Io when the storage failed. A Connection is not thread-safe: its owner
// serialises every use (the tile store keeps it behind a mutex).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quillmap::sqlite {

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds a 64-bit integer to parameter ?index (counted from 1).
  Result<void> bind(int index, std::int64_t value);
  // Binds a copy of the text to parameter ?index.
  Result<void> bind_text(int index, std::string_view value);
  // Binds a copy of the bytes as a BLOB to parameter ?index.
  Result<void> bind_blob(int index, std::string_view value);
  // Runs to the next row: true when a row is ready, false when done.
  Result<bool> step();
  // Column value of the current row, which must be an SQLite integer.
  Result<std::int64_t> column_int64(int column) const;
  // Column value of the current row as text; NULL gives the empty text.
  std::string column_text(int column) const;
  // The bytes of a TEXT or BLOB column of the current row (empty for NULL),
  // valid until the next step or reset.
  std::string_view column_bytes(int column) const;
  // Ready for the next execution: resets and clears the bindings.
  void reset();

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// A statement borrowed from the connection's cache; reset when it goes out of
// scope so that no read transaction stays open.
class CachedStatement {
 public:
  explicit CachedStatement(Statement* stmt) : stmt_(stmt) {}
  CachedStatement(CachedStatement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement() {
    if (stmt_ != nullptr) stmt_->reset();
  }
  Statement* operator->() const { return stmt_; }

 private:
  Statement* stmt_;
};

class Connection {
 public:
  // sqlite3_open_v2 with the given flags; a path containing NUL is an error.
  static Result<Connection> open(const std::string& path, int flags);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  void busy_timeout(int milliseconds);
  // Runs a batch of ';'-separated statements, discarding any rows.
  Result<void> execute_batch(const char* sql);
  // A prepared statement from the cache (room for 16, least recently used goes
  // first), prepared on first use.
  Result<CachedStatement> cached(std::string_view sql);
  // The same with the integers bound to ?1, ?2, ... in order.
  Result<CachedStatement> cached(std::string_view sql, std::initializer_list<std::int64_t> params);

  sqlite3* handle() const { return db_; }

  // Finalizes the cached statements and closes the connection; the last
  // connection of a database in WAL mode to close checkpoints the log and
  // removes it. Nothing may use the connection afterwards.
  void close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  static constexpr std::size_t kCacheCapacity = 16;
  sqlite3* db_ = nullptr;
  std::list<std::pair<std::string, Statement>> cache_;  // most recently used first
};

}  // namespace quillmap::sqlite
