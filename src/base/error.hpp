// Error values shared by every module: a human-readable message and a small kind
// that callers may act on, set where the error is made. Fallible functions
// return Result<T>; nothing throws across module boundaries. main() turns a
// start-up error into the report that format_report() builds.
//
//   if (!done && done.error().kind == ErrorKind::Busy) ...  // another process holds the lock
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace quillmap {

enum class ErrorKind : std::uint8_t {
  Other,
  Busy,  // the database is locked by another connection or process
  Io,    // the operating system or the storage failed a file or socket operation
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;

// A success value for Result<void>.
inline Result<void> ok() {
  return {};
}

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error{std::move(message), kind});
}

// The operating system's description with its number, e.g.
// "Address already in use (os error 98)"; os_error's kind is Io.
std::string os_error_text(const std::error_code& ec);
std::unexpected<Error> os_error(const std::error_code& ec);
// The same for the current errno.
std::unexpected<Error> last_os_error();

// The start-up report: "Error: {message}" and a line break.
std::string format_report(const Error& error);

}  // namespace quillmap
