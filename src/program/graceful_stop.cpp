/*
 * A coroutine on the first I/O context carries the whole shutdown, from the first signal to the
 * stop of the threads. It sleeps until a signal arrives, sets the flag that requested() reads,
 * drains the servers, then polls their request counts until they reach zero or the deadline
 * passes. It holds references to the threads and to that flag, so both must outlive it. Closing
 * the databases is a separate step for the caller, after the threads have stopped.
 */
#include "program/graceful_stop.hpp"

#include <csignal>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace quillmap {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "quillmap";
constexpr std::chrono::milliseconds kPollEvery{10};

std::size_t in_flight(const std::vector<HttpServer*>& servers) {
  std::size_t n = 0;
  for (const HttpServer* server : servers) n += server->requests_in_flight();
  return n;
}

asio::awaitable<void> stop_on_signal(IoThreads& threads, std::vector<HttpServer*> servers,
                                     std::chrono::seconds grace,
                                     std::function<void(std::string_view)> notify,
                                     std::atomic<bool>& requested) {
  auto signals = std::make_shared<asio::signal_set>(threads.context(0), SIGTERM, SIGINT);
  // as_tuple hands an error back as a value instead of throwing. A failed or cancelled wait thus
  // ends the coroutine with nothing stopped and the flag still false.
  auto [ec, signal] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  requested = true;
  const std::size_t at_start = in_flight(servers);
  log::info(kLogTarget, "Stopping: finishing the requests in flight",
            {{"in_flight", static_cast<std::uint64_t>(at_start)}});
  if (notify) {
    notify("STOPPING=1\nSTATUS=Stopping: finishing " + std::to_string(at_start) +
           " requests in flight");
  }
  // Accepting ends first, so no new connection joins a server that is already draining.
  for (HttpServer* server : servers) {
    server->stop_accepting();
    server->drain();
  }
  // Armed before the polling starts, so a second signal is heard during the grace period. The
  // handler's copy of signals keeps the set alive. The default action must be back before the
  // raise, or the signal would only reach the set again.
  signals->async_wait([signals](const boost::system::error_code& error, int again) {
    if (error) return;
    log::warn(kLogTarget, "A second signal: stopping at once");
    log::flush(std::chrono::milliseconds(200));
    std::signal(again, SIG_DFL);
    std::raise(again);
  });

  const auto deadline = std::chrono::steady_clock::now() + grace;
  asio::steady_timer timer(threads.context(0));
  // A request that ends after 23 ms is noticed at the poll around 30 ms. A grace of 0 skips the
  // loop and goes straight to the cut-off.
  while (in_flight(servers) > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kPollEvery);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (in_flight(servers) > 0) {
    std::size_t cut = 0;
    for (HttpServer* server : servers) cut += server->cut_off();
    log::warn(kLogTarget, "Grace period over: cut off the requests still in flight",
              {{"cut_off", static_cast<std::uint64_t>(cut)},
               {"grace_secs", static_cast<std::uint64_t>(grace.count())}});
    // The closes run on each connection's thread: give them a moment.
    timer.expires_after(kPollEvery * 5);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Comes last because the polling timer and the connections' closes need running threads.
  threads.stop();
}

}  // namespace

GracefulStop::GracefulStop(IoThreads& threads, std::vector<HttpServer*> servers,
                           std::chrono::seconds grace,
                           std::function<void(std::string_view)> notify) {
  asio::co_spawn(threads.context(0),
                 stop_on_signal(threads, std::move(servers), grace, std::move(notify), requested_),
                 asio::detached);
}

void close_databases(const LayerMap& layers) {
  for (const auto& [name, layer] : layers) {
    // A layer that fails to close is logged and the loop goes on, so one failure does not keep the
    // others open.
    if (Result<void> closed = layer->db->close(); !closed) {
      log::error(kLogTarget, "Could not empty the log of meta.db: " + closed.error().message,
                 {{"layer", std::string_view(name)}});
    }
  }
  log::info(kLogTarget, "Stopped");
}

}  // namespace quillmap
