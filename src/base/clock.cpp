/*
 * Converts wall-clock time to Unix seconds; unix_now() goes through unix_seconds(), so both share
 * its lower bound of 0.
 */
#include "base/clock.hpp"

namespace quillmap {

std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

std::int64_t unix_now() {
  return unix_seconds(std::chrono::system_clock::now());
}

}  // namespace quillmap
