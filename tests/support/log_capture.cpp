/*
 * Redirects the log into a vector that a test can search; a mutex lets service threads write while
 * the test reads.
 */
#include "support/log_capture.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace quillmap::test {

LogCapture::LogCapture(std::string_view filter) {
  log::init(*log::Filter::parse(filter), false);
  log::set_sink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  // The sink holds this object's address, so it goes before the members do.
  log::set_sink({});
  log::init(log::default_filter(), false);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::matching(
    std::initializer_list<std::string_view> fragments) const {
  std::vector<std::string> out;
  // Searches a copy, so the lock is not held while matching.
  for (const std::string& line : lines()) {
    if (std::ranges::all_of(
            fragments, [&](std::string_view f) { return line.find(f) != std::string::npos; })) {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace quillmap::test
