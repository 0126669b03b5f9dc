// The wall clock as the tile store sees it: whole seconds since 1970-01-01 UTC,
// fraction dropped, 0 for a clock that reads a time before 1970; and the
// monotonic clock, both behind seams that tests replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace quillmap {

std::int64_t unix_seconds(std::chrono::system_clock::time_point time);
std::int64_t unix_now();

// Where "now" comes from; tests substitute a fixed or moving time.
using Clock = std::function<std::int64_t()>;

// The monotonic clock that paces rechecks and periodic work, behind the same
// kind of seam.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
inline std::chrono::steady_clock::time_point steady_now() {
  return std::chrono::steady_clock::now();
}

}  // namespace quillmap
