// The background eviction task: every interval it runs one LRU eviction pass
// over each layer in turn, keeping each layer's recorded size at or under
// max_cache_size_gb. Errors are logged and never stop the task.
#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>

#include "service/layer_state.hpp"

namespace quillmap {

// max_cache_size_gb × 2^30 bytes, truncated; negative or NaN gives 0, too large
// gives the largest 64-bit value.
std::uint64_t eviction_byte_limit(double max_cache_size_gb);

// Starts the task on the executor and returns at once; it runs detached for the
// life of the io_context. The first pass starts one interval after the call.
void spawn_eviction_task(const boost::asio::any_io_executor& executor, AppState state,
                         std::uint64_t interval_secs);

}  // namespace quillmap
