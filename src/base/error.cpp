/*
 * Builds error texts and values: last_os_error() passes errno to os_error(), which wraps
 * os_error_text() with kind Io.
 */
#include "base/error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace quillmap {

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::unexpected<Error> os_error(const std::error_code& ec) {
  return fail(os_error_text(ec), ErrorKind::Io);
}

std::unexpected<Error> last_os_error() {
  // errno is read here, so nothing that may change it can run between the failing call and this
  // one.
  return os_error(std::error_code(errno, std::system_category()));
}

std::string format_report(const Error& error) {
  return "Error: " + error.message + "\n";
}

}  // namespace quillmap
