/*
 * Keeps a wrapping sum of the reported changes and, once anchored, the offset that turns it into
 * totals; invalidate() drops the offset and raises the generation, which makes earlier marks
 * useless.
 */
#include "storage/recorded_total.hpp"

namespace quillmap {

void RecordedTotal::add(LayerTotals delta) {
  MutexLock lock(mutex_);
  added_.bytes += wrapping(delta.bytes);
  added_.tiles += wrapping(delta.tiles);
}

RecordedTotal::Mark RecordedTotal::mark() const {
  MutexLock lock(mutex_);
  return added_;
}

void RecordedTotal::anchor(Mark mark, LayerTotals snapshot, TimePoint at) {
  MutexLock lock(mutex_);
  if (mark.generation != added_.generation) return;
  // With 500 bytes at the mark and 12000 in the snapshot the offset is 11500; once added_ has
  // reached 700, the total is 12200.
  offset_ = Mark{wrapping(snapshot.bytes) - mark.bytes, wrapping(snapshot.tiles) - mark.tiles, 0};
  anchored_at_ = at;
}

void RecordedTotal::invalidate() {
  MutexLock lock(mutex_);
  ++added_.generation;
  offset_.reset();
}

std::optional<LayerTotals> RecordedTotal::get(TimePoint now,
                                              std::chrono::steady_clock::duration max_age) const {
  MutexLock lock(mutex_);
  // Before the first anchor anchored_at_ is the clock's epoch, but current() finds no offset then
  // either way.
  if (now - anchored_at_ > max_age) return std::nullopt;
  return current();
}

std::optional<LayerTotals> RecordedTotal::get() const {
  MutexLock lock(mutex_);
  return current();
}

std::optional<LayerTotals> RecordedTotal::current() const {
  if (!offset_) return std::nullopt;
  return LayerTotals{static_cast<std::int64_t>(added_.bytes + offset_->bytes),
                     static_cast<std::int64_t>(added_.tiles + offset_->tiles)};
}

}  // namespace quillmap
