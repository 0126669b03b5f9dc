// Giving freed heap memory back to the operating system after a burst.
//
// glibc keeps what a burst of connections or requests freed in its arenas, and
// returns only the top of each heap, so the resident size stays near the peak.
// A timer looks at the free total every few seconds on the blocking pool; once
// it has grown by more than a threshold since the last trim and then held still
// for one interval (the burst is over), malloc_trim() releases the free pages
// of every arena. Under steady load the free total does not grow, and nothing
// is trimmed.
//
//   spawn_memory_trim(threads.context(0).get_executor(), blocking.get_executor());
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

#include "blocking.hpp"

namespace quillmap {

struct MemoryTrimPace {
  std::chrono::milliseconds interval = std::chrono::seconds(2);
  std::size_t threshold_bytes = 1 << 20;  // free bytes beyond those the last trim left
};

// Starts the timer on the executor and returns at once; it runs detached for the
// life of the io_context, and the trims themselves run on the pool.
void spawn_memory_trim(const boost::asio::any_io_executor& executor, BlockingExecutor pool,
                       MemoryTrimPace pace = {});

}  // namespace quillmap
