// What a layer's rows add up to: the sum of file_size and the number of rows.
//
// Sizes are SQLite integers, so the sums are signed. A damaged row may hold a
// negative or huge size; sums of such rows wrap as 64-bit unsigned numbers do
// (never undefined), and non_negative() gives the unsigned figure that limits
// and metrics compare against.
#pragma once

#include <cstdint>

namespace quillmap {

struct LayerTotals {
  std::int64_t bytes = 0;  // sum of file_size
  std::int64_t tiles = 0;  // number of rows
  bool operator==(const LayerTotals&) const = default;
};

// A size, count or difference as 64-bit unsigned arithmetic sees it, so that
// sums and differences of any values wrap instead of overflowing.
constexpr std::uint64_t wrapping(std::int64_t value) {
  return static_cast<std::uint64_t>(value);
}

// a + b, field by field, wrapping as 64-bit unsigned numbers do.
constexpr LayerTotals wrapping_sum(LayerTotals a, LayerTotals b) {
  return {static_cast<std::int64_t>(wrapping(a.bytes) + wrapping(b.bytes)),
          static_cast<std::int64_t>(wrapping(a.tiles) + wrapping(b.tiles))};
}

// A recorded size or count as an unsigned number; a negative one (damaged rows) is 0.
constexpr std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace quillmap
