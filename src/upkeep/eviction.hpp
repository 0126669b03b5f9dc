// Least-recently-used eviction: one pass over a layer, and the background task
// that runs a pass over each layer in turn every interval, keeping each layer's
// recorded size at or under max_cache_size_gb. The task logs errors and never
// stops for them.
#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "tiles/app_state.hpp"
#include "tiles/layer_state.hpp"

namespace quillmap {

// One pass: while the recorded total exceeds limit_bytes, writes the access
// times recorded so far, then deletes the least recently accessed tiles (row,
// then file, as remove_rowless_tile_file removes one), at most 500. Logs "Evicted LRU
// tiles" when any went. The total comes from the database's recorded totals, the
// listing runs on the pool: no worker thread waits for a scan. Errors: the
// database's message.
boost::asio::awaitable<Result<void>> evict_lru_to_limit(const LayerState& layer,
                                                        std::uint64_t limit_bytes);

// Starts the task on the executor and returns at once; it runs detached for the
// life of the io_context. The first pass starts one interval after the call.
void spawn_eviction_task(const boost::asio::any_io_executor& executor, AppState state,
                         std::uint64_t interval_secs);

}  // namespace quillmap
