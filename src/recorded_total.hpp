// A layer's recorded total, the sum of file_size over its rows, known at any time
// without scanning the table.
//
// The owner of the write connection reports the size difference of every change it
// commits (add). A sum over a read snapshot anchors those differences: mark() is
// taken while no commit runs, at the moment the snapshot starts, and anchor()
// later adds to that sum every difference reported since the mark. Rows changed
// without a report (maintenance through the write connection) make the total
// unknown again (invalidate) until the next anchor.
//
//   RecordedTotal::Mark mark = total.mark();        // no commit running; snapshot begins
//   total.anchor(mark, sum_of_snapshot, now);
//   total.add(+12000);                              // after each commit
//   std::optional<std::int64_t> bytes = total.get();
//
// Thread-safe. Sums wrap as 64-bit unsigned numbers do, as damaged rows may hold
// any value.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quillmap {

class RecordedTotal {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Mark {
    std::uint64_t added = 0;
    std::uint64_t generation = 0;
  };

  // Reports a committed change's difference in recorded bytes.
  void add(std::int64_t delta);

  // The position of a snapshot that is starting; take it while no commit runs.
  Mark mark() const;

  // Makes sum, taken over the snapshot started at mark, plus what was added since,
  // the total. Nothing changes when invalidate() was called after the mark.
  void anchor(Mark mark, std::int64_t sum, TimePoint at);

  // Forgets the anchor: rows changed without a report.
  void invalidate();

  // The total, or nothing before the first anchor, after invalidate(), or when the
  // anchor is older than max_age.
  std::optional<std::int64_t> get(TimePoint now, std::chrono::steady_clock::duration max_age) const;

  // The total whatever the anchor's age; nothing when there is no anchor.
  std::optional<std::int64_t> get() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t added_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<std::uint64_t> offset_;  // total = added_ + offset_
  TimePoint anchored_at_{};
};

}  // namespace quillmap
