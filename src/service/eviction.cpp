/*
 * Converts the configured cache size to bytes and runs a detached coroutine that sleeps, then
 * evicts layer by layer against that limit. The limit applies to each layer separately, not to
 * their sum, and is computed once when the task starts.
 */
#include "service/eviction.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace quillmap {
namespace {

constexpr std::string_view kLogTarget = "quillmap::eviction";
// Longer sleeps than this are the same as for ever, and keep the timer from overflowing.
constexpr std::uint64_t kMaxIntervalSecs = 100ull * 365 * 86400;

boost::asio::awaitable<void> eviction_loop(AppState state, std::uint64_t interval_secs) {
  const std::uint64_t limit = eviction_byte_limit(state.config->max_cache_size_gb);
  const auto interval = std::chrono::seconds(std::min(interval_secs, kMaxIntervalSecs));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Counted from the end of the previous round, so rounds never overlap however long a pass
    // takes.
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    for (const auto& [name, layer] : *state.layers) {
      Result<void> pass = co_await layer->evict_lru_to_limit(limit);
      if (!pass) {
        log::error(kLogTarget, "Eviction error: " + pass.error().message,
                   {{"layer", std::string_view(name)}});
      }
    }
  }
}

}  // namespace

std::uint64_t eviction_byte_limit(double max_cache_size_gb) {
  double bytes = max_cache_size_gb * 1024.0 * 1024.0 * 1024.0;
  // NaN needs its own test because it compares false with everything and would otherwise reach the
  // cast.
  if (std::isnan(bytes) || bytes <= 0) return 0;
  // The bound is 2^64, the first value that no longer fits; casting it would be undefined. A
  // setting of 0.5 passes through as 536870912.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

void spawn_eviction_task(const boost::asio::any_io_executor& executor, AppState state,
                         std::uint64_t interval_secs) {
  // The state is moved into the coroutine's frame, whose shared pointers keep the layers and
  // configuration alive while the task runs.
  boost::asio::co_spawn(executor, eviction_loop(std::move(state), interval_secs),
                        boost::asio::detached);
}

}  // namespace quillmap
