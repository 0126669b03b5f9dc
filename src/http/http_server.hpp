// The HTTP/1.1 server: binds the listening socket and serves every connection on
// its own coroutine, with keep-alive, handing each request to a Router.
// Malformed requests are answered 400 and their connection closed.
//
//   auto server = HttpServer::bind(ioc, "127.0.0.1:8080");   // Result<HttpServer>
//   server->serve(router, threads.executors());              // returns at once
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/router.hpp"

namespace boost::asio {
class io_context;
}

namespace quillmap {

// Connection hygiene; the defaults suit the service, tests shorten them.
struct HttpServerOptions {
  // A keep-alive connection with no new request for this long is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(75);
  // A request must be complete this long after its first byte arrived.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // A response must be written within this time.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // Counts the open connections while set (metrics::Registry::open_connections).
  std::atomic<std::int64_t>* open_connections = nullptr;
  // A request body longer than this is answered 413.
  std::uint64_t body_limit = 1024 * 1024;
};

class HttpServer {
 public:
  // Binds bind_addr: a literal socket address, or "host:port" resolved by the
  // system resolver, trying the addresses in order until one binds. Errors:
  // "invalid socket address", "invalid port value", "failed to lookup address
  // information: ...", "could not resolve to any address", or the OS error of
  // the last failed bind. Blocks while resolving: call it before serving.
  static Result<HttpServer> bind(boost::asio::io_context& ioc, std::string_view bind_addr,
                                 HttpServerOptions options = {});

  // Serves on fd, a listening stream socket this process was given (socket
  // activation); the server owns it from now on. Errors: the OS error of
  // reading its address.
  static Result<HttpServer> adopt(boost::asio::io_context& ioc, int fd,
                                  HttpServerOptions options = {});

  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;
  ~HttpServer();

  std::uint16_t port() const;
  // The address it listens on, as "127.0.0.1:8080" or "[::1]:8080".
  std::string local_address() const;
  // True when the listener is bound to a loopback address, so that only this
  // machine can connect.
  bool loopback_only() const;

  // Starts the accept loop on the io_context and returns. Accepted connections
  // are handed round-robin to the executors, each of which must run on one
  // thread only (IoThreads); without executors each connection gets a strand of
  // its own on the io_context. Accept failures are logged under target
  // "http_server" and never end the loop.
  void serve(std::shared_ptr<const Router> router,
             std::vector<boost::asio::any_io_executor> executors = {});

  // For a graceful stop; each is thread-safe and returns at once.
  // Closes the listening socket: no connection is accepted afterwards.
  void stop_accepting();
  // Ends every connection once its current answer is sent (with "Connection:
  // close"); connections waiting for a request are closed at once.
  void drain();
  // Requests between their first bytes and their answer's last, on every connection.
  std::size_t requests_in_flight() const;
  // Closes every connection now; returns how many requests were in flight.
  std::size_t cut_off();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses bytes as the start of a connection's input, with a connection's limits,
// and answers the first request as the server would: the rejection status when
// it is malformed or too large, the router's answer when it is complete, nothing
// when more bytes are needed. For the fuzz target; the server itself streams.
boost::asio::awaitable<std::optional<Response>> answer_request_bytes(const Router& router,
                                                                     std::string_view bytes);

}  // namespace quillmap
