// Stops the service gracefully on SIGTERM or SIGINT. At the first signal every
// listener stops accepting; each connection gets the answer to the request it
// is on (with "Connection: close") and idle ones are closed at once. Once no
// request is in flight, or the grace period has passed (then the rest are cut
// off), the I/O threads stop. A second signal ends the process at once, by that
// signal. Background work on the I/O threads (the eviction pass, the upkeep)
// stops where it waits; every change it committed stays.
//
//   GracefulStop stop(threads, {&tiles, &admin}, grace, notify);
//   threads.run();                                   // returns once stopped
//   if (stop.requested()) close_databases(*layers);  // then exit 0
//
// The lines: INFO "Stopping: finishing the requests in flight in_flight=N" when
// the stop begins, WARN "Grace period over: cut off the requests still in
// flight cut_off=N" when it ends them, INFO "Stopped" from close_databases.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "http/http_server.hpp"
#include "runtime/io_threads.hpp"
#include "tiles/layer_state.hpp"

namespace quillmap {

class GracefulStop {
 public:
  // Watches for the signals from now on, on threads' first context. notify
  // gets "STOPPING=1" when the stop begins (for the service manager); it may
  // be empty. The servers must outlive the run of threads.
  GracefulStop(IoThreads& threads, std::vector<HttpServer*> servers, std::chrono::seconds grace,
               std::function<void(std::string_view)> notify);

  // True once a stop signal came. Thread-safe.
  bool requested() const { return requested_.load(); }

 private:
  std::atomic<bool> requested_{false};
};

// Writes what each layer has queued and its access times, empties each log
// and closes every database, then logs "Stopped". Call once nothing else uses
// the databases (the I/O threads, the pool and the sweep have stopped).
void close_databases(const LayerMap& layers);

}  // namespace quillmap
