#include "base/error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace quillmap {

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::unexpected<Error> os_error(const std::error_code& ec) {
  return fail(os_error_text(ec));
}

std::unexpected<Error> last_os_error() {
  return os_error(std::error_code(errno, std::system_category()));
}

std::string format_report(const Error& error) {
  std::string out = "Error: " + error.message + "\n";
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (error.causes.size() == 1) {
    out += "    " + error.causes.front() + "\n";
    return out;
  }
  for (std::size_t i = 0; i < error.causes.size(); ++i) {
    out += fmt::format("{:>5}: {}\n", i, error.causes[i]);
  }
  return out;
}

}  // namespace quillmap
