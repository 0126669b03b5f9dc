/*
 * Asks every layer's database for upkeep on a fixed beat, from one detached coroutine that shares
 * ownership of the layer map.
 */
#include "upkeep/database_upkeep.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmap {
namespace {

boost::asio::awaitable<void> upkeep_loop(std::shared_ptr<const LayerMap> layers) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Counted from the previous deadline, not from now, so a late wake-up does not shift later
    // rounds; an overdue deadline fires at once.
    next += kUpkeepInterval;
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    for (const auto& [name, layer] : *layers) layer->db->upkeep();
  }
}

}  // namespace

void spawn_database_upkeep_task(const boost::asio::any_io_executor& executor,
                                std::shared_ptr<const LayerMap> layers) {
  boost::asio::co_spawn(executor, upkeep_loop(std::move(layers)), boost::asio::detached);
}

}  // namespace quillmap
