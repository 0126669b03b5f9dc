// What the service tells its service manager (systemd) and takes from it,
// through libsystemd: readiness and stop notifications (sd_notify), and the
// listening socket a socket unit passes (socket activation, sd_listen_fds).
// Without NOTIFY_SOCKET or LISTEN_FDS in the environment, nothing happens.
//
//   std::vector<int> sockets = inherited_sockets();   // before any thread starts
//   ...
//   notify_service_manager("READY=1\nSTATUS=Serving");
#pragma once

#include <string_view>
#include <vector>

namespace quillmap {

// Sends the newline-separated state lines ("READY=1", "STATUS=...",
// "STOPPING=1"); does nothing without NOTIFY_SOCKET. Thread-safe.
void notify_service_manager(std::string_view state);

// The listening stream sockets passed to this process (LISTEN_FDS and
// LISTEN_PID naming it), in order, made close-on-exec; empty when none were.
// Takes the variables out of the environment. Call once, before other threads.
std::vector<int> inherited_sockets();

}  // namespace quillmap
