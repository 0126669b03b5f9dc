/*
 * Keeps a running sum of differences that is never reset, and an offset that turns it into the
 * total. Anchoring therefore replaces only the offset, and commits reported while the snapshot was
 * being summed stay counted.
 */
#include "recorded_total.hpp"

namespace quillmap {

void RecordedTotal::add(std::int64_t delta) {
  std::lock_guard lock(mutex_);
  added_ += static_cast<std::uint64_t>(delta);
}

RecordedTotal::Mark RecordedTotal::mark() const {
  std::lock_guard lock(mutex_);
  return {added_, generation_};
}

void RecordedTotal::anchor(Mark mark, std::int64_t sum, TimePoint at) {
  std::lock_guard lock(mutex_);
  if (mark.generation != generation_) return;
  // With 500 added at the mark and a sum of 10000, the offset is 9500; once added_ reaches 700,
  // get() returns 10200.
  offset_ = static_cast<std::uint64_t>(sum) - mark.added;
  anchored_at_ = at;
}

void RecordedTotal::invalidate() {
  std::lock_guard lock(mutex_);
  ++generation_;
  offset_.reset();
}

std::optional<std::int64_t> RecordedTotal::get(TimePoint now,
                                               std::chrono::steady_clock::duration max_age) const {
  std::lock_guard lock(mutex_);
  if (!offset_ || now - anchored_at_ > max_age) return std::nullopt;
  return static_cast<std::int64_t>(added_ + *offset_);
}

std::optional<std::int64_t> RecordedTotal::get() const {
  std::lock_guard lock(mutex_);
  if (!offset_) return std::nullopt;
  return static_cast<std::int64_t>(added_ + *offset_);
}

}  // namespace quillmap
