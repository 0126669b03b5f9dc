#include "memory.hpp"

#include <malloc.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmap {
namespace {

// Bytes in free chunks over all arenas; a trim releases their pages but keeps
// them as chunks, so the total does not drop with it.
std::size_t free_heap_bytes() {
  return mallinfo2().fordblks;
}

boost::asio::awaitable<void> trim_loop(BlockingExecutor pool, MemoryTrimPace pace) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  struct Looks {
    std::size_t trimmed;   // the free total the last trim left
    std::size_t previous;  // the free total at the previous look
  };
  Looks looks{free_heap_bytes(), free_heap_bytes()};
  for (;;) {
    timer.expires_after(pace.interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto look = [looks, threshold = pace.threshold_bytes]() -> Looks {
      std::size_t now = free_heap_bytes();
      bool grown = now > looks.trimmed + threshold;
      bool quiet = now + threshold / 4 > looks.previous && now < looks.previous + threshold / 4;
      if (!grown || !quiet) return {std::min(looks.trimmed, now), now};
      ::malloc_trim(0);
      return {now, now};
    };
    looks = co_await run_blocking(pool, std::move(look));
  }
}

}  // namespace

void spawn_memory_trim(const boost::asio::any_io_executor& executor, BlockingExecutor pool,
                       MemoryTrimPace pace) {
  boost::asio::co_spawn(executor, trim_loop(pool, pace), boost::asio::detached);
}

}  // namespace quillmap
