// Error values shared by every module: a human-readable message plus an optional
// chain of underlying causes. Fallible functions return Result<T>; nothing throws
// across module boundaries. main() turns a start-up error into the report that
// format_report() builds.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace quillmap {

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first
};

template <class T>
using Result = std::expected<T, Error>;

// A success value for Result<void>.
inline Result<void> ok() {
  return {};
}

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message), {}});
}

// The operating system's description with its number, e.g.
// "Address already in use (os error 98)".
std::string os_error_text(const std::error_code& ec);
std::unexpected<Error> os_error(const std::error_code& ec);
// The same for the current errno.
std::unexpected<Error> last_os_error();

// The start-up report: "Error: {message}", then for causes a blank line,
// "Caused by:" and one line per cause (numbered when there are several).
// Ends with a line break.
std::string format_report(const Error& error);

}  // namespace quillmap
