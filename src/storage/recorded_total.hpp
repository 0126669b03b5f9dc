// A layer's recorded totals, the sum of file_size over its rows and their number,
// known at any time without scanning the table.
//
// The owner of the write connection reports what every change it commits adds or
// takes away (add). A count over a read snapshot anchors those reports: mark() is
// taken while no commit runs, at the moment the snapshot starts, and anchor()
// later adds to that count every report made since the mark. Rows changed without
// a report (maintenance through the write connection) make the totals unknown
// again (invalidate) until the next anchor.
//
//   RecordedTotal::Mark mark = total.mark();        // no commit running; snapshot begins
//   total.anchor(mark, layer_totals_of_snapshot, now);
//   total.add({12000, 1});                          // after each commit
//   std::optional<LayerTotals> totals = total.get();
//
// Thread-safe. Sums wrap as 64-bit unsigned numbers do, as damaged rows may hold
// any value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/mutex.hpp"
#include "storage/layer_totals.hpp"

namespace quillmap {

class RecordedTotal {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Mark {
    std::uint64_t bytes = 0;
    std::uint64_t tiles = 0;
    std::uint64_t generation = 0;
  };

  // Reports what a committed change added (or, negative, took away).
  void add(LayerTotals delta);

  // The position of a snapshot that is starting; take it while no commit runs.
  Mark mark() const;

  // Makes the snapshot's totals, plus what was added since the mark, the totals.
  // Nothing changes when invalidate() was called after the mark.
  void anchor(Mark mark, LayerTotals snapshot, TimePoint at);

  // Forgets the anchor: rows changed without a report.
  void invalidate();

  // The totals, or nothing before the first anchor, after invalidate(), or when
  // the anchor is older than max_age.
  std::optional<LayerTotals> get(TimePoint now, std::chrono::steady_clock::duration max_age) const;

  // The totals whatever the anchor's age; nothing when there is no anchor.
  std::optional<LayerTotals> get() const;

 private:
  std::optional<LayerTotals> current() const REQUIRES(mutex_);

  mutable Mutex mutex_;
  Mark added_ GUARDED_BY(mutex_);  // every report so far, and the anchor's generation
  std::optional<Mark> offset_ GUARDED_BY(mutex_);  // totals = added_ + offset_
  TimePoint anchored_at_ GUARDED_BY(mutex_){};
};

}  // namespace quillmap
