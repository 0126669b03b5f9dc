// The wall clock as the tile store sees it: whole seconds since 1970-01-01 UTC,
// fraction dropped, 0 for a clock that reads a time before 1970.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace quillmap {

std::int64_t unix_seconds(std::chrono::system_clock::time_point time);
std::int64_t unix_now();

// Where "now" comes from; tests substitute a fixed or moving time.
using Clock = std::function<std::int64_t()>;

}  // namespace quillmap
