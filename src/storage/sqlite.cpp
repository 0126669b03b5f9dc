/*
 * Wraps SQLite's C interface so that failures come back as Result values with a kind the caller
 * can act on. A Connection owns the handle and a list of prepared statements, most recently used
 * first; cached() finds or prepares one, which the caller then binds, steps and reads. Closing,
 * destroying or assigning over a Connection empties that list before the handle goes.
 */
#include "storage/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace quillmap::sqlite {
namespace {

// What the caller may do about a failed call's result code.
ErrorKind kind_of(int code) {
  // The low byte of an extended result code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xff is 5, SQLITE_BUSY.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrorKind::Busy;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN: return ErrorKind::Io;
    default: return ErrorKind::Other;
  }
}

std::unexpected<Error> error_of(sqlite3* db, int code) {
  return fail(sqlite3_errmsg(db), kind_of(code));
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Integer";
  }
}

}  // namespace

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) return error_of(db_, rc);
  return ok();
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may end right after
  // it; the explicit length means no terminating nul is needed.
  if (int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
      rc != SQLITE_OK) {
    return error_of(db_, rc);
  }
  return ok();
}

Result<void> Statement::bind_blob(int index, std::string_view value) {
  int rc = sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return ok();
}

// True means a row is ready for the column methods, false that the statement has finished.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_of(db_, rc);
}

Result<std::int64_t> Statement::column_int64(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  // SQLite would convert silently, reading NULL as 0 and the text '12x' as 12, so any type but
  // integer is an error here. A NULL in column 2 named file_size gives "Invalid column type Null
  // at index: 2, name: file_size".
  if (type != SQLITE_INTEGER) {
    const char* name = sqlite3_column_name(stmt_, column);
    return fail(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type),
                            column, name != nullptr ? name : "?"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

std::string Statement::column_text(int column) const {
  // The text is fetched before its length, because fetching may convert the value to UTF-8 and
  // change its byte count. SQL NULL gives an empty string.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// The view points into SQLite's own memory: copy it before the statement is stepped, reset or
// finalized. NULL and a zero-length blob both give an empty view.
std::string_view Statement::column_bytes(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  if (data == nullptr) return {};
  return {static_cast<const char*>(data), size};
}

void Statement::reset() {
  // The result is ignored because it only repeats the last step's error. Resetting keeps the bound
  // values, hence the separate call to clear them.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  // c_str() would end at the first nul and open another file: "a\0b" would open "a". Here it fails
  // with position 1.
  if (auto nul = path.find('\0'); nul != std::string::npos) {
    return fail(fmt::format("nul byte found in provided data at position: {}", nul));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // the text is copied first because closing frees it. Closing a null handle does nothing.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(std::move(message), kind_of(rc));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old statements go before the old handle, since sqlite3_close_v2 puts off the real close
    // while any statement remains.
    cache_.clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

void Connection::close() {
  cache_.clear();
  // Leaving db_ null makes a second close(), and the destructor after it, do nothing.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Connection::~Connection() {
  cache_.clear();  // statements are finalized before their connection closes
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::busy_timeout(int milliseconds) {
  sqlite3_busy_timeout(db_, milliseconds);
}

Result<void> Connection::execute_batch(const char* sql) {
  char* message = nullptr;
  if (int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message); rc != SQLITE_OK) {
    // SQLite allocates the message, so it is copied and then released with sqlite3_free.
    // Statements that ran before the failing one are not undone by this call.
    std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return fail(std::move(text), kind_of(rc));
  }
  return ok();
}

Result<CachedStatement> Connection::cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      // splice relinks the list node without moving the Statement, so pointers to it stay valid
      // while it becomes the most recently used.
      cache_.splice(cache_.begin(), cache_, it);
      return CachedStatement(&cache_.front().second);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  if (int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
      rc != SQLITE_OK) {
    return error_of(db_, rc);
  }
  // The least recently used statement makes room only after the new one has compiled, so SQL that
  // fails to prepare leaves the cache as it was.
  if (cache_.size() == kCacheCapacity) cache_.pop_back();
  cache_.emplace_front(std::string(sql), Statement(db_, stmt));
  return CachedStatement(&cache_.front().second);
}

Result<CachedStatement> Connection::cached(std::string_view sql,
                                           std::initializer_list<std::int64_t> params) {
  auto stmt = cached(sql);
  if (!stmt) return stmt;
  // SQLite numbers parameters from 1: {3, 4, 2} binds 3 to ?1, 4 to ?2 and 2 to ?3.
  int index = 1;
  for (std::int64_t value : params) {
    if (auto bound = (*stmt)->bind(index++, value); !bound) return std::unexpected(bound.error());
  }
  return stmt;
}

}  // namespace quillmap::sqlite
