#include "http/http_server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"

namespace quillmap {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Keeps HttpServerOptions::open_connections up to date for the life of a
// connection; null: nothing.
class ConnectionGauge {
 public:
  explicit ConnectionGauge(std::atomic<std::int64_t>* gauge) : gauge_(gauge) {
    if (gauge_ != nullptr) gauge_->fetch_add(1, std::memory_order_relaxed);
  }
  ~ConnectionGauge() {
    if (gauge_ != nullptr) gauge_->fetch_sub(1, std::memory_order_relaxed);
  }
  ConnectionGauge(const ConnectionGauge&) = delete;
  ConnectionGauge& operator=(const ConnectionGauge&) = delete;

 private:
  std::atomic<std::int64_t>* gauge_;
};

constexpr std::string_view kLogTarget = "http_server";
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr auto kDrainTimeout = std::chrono::milliseconds(500);
constexpr std::size_t kDrainLimit = 1024 * 1024;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto port = parse_unsigned(text, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// A literal "a.b.c.d:port" or "[v6]:port".
std::optional<tcp::endpoint> parse_literal(std::string_view text) {
  boost::system::error_code ec;
  if (text.starts_with('[')) {
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    auto port = parse_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return tcp::endpoint(address, *port);
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  auto port = parse_port(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return tcp::endpoint(address, *port);
}

Result<std::vector<tcp::endpoint>> resolve(std::string_view bind_addr) {
  if (auto literal = parse_literal(bind_addr)) return std::vector{*literal};
  std::size_t colon = bind_addr.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  auto port = parse_port(bind_addr.substr(colon + 1));
  if (!port) return fail("invalid port value");
  std::string host(bind_addr.substr(0, colon));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? os_error_text({errno, std::system_category()})
                                          : std::string(::gai_strerror(rc));
    return fail("failed to lookup address information: " + reason);
  }
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    tcp::endpoint endpoint;
    if (ai->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.port(*port);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return endpoints;
}

Result<void> open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return os_error(ec);
  }
  return ok();
}

// The response's status line and header block as Beast would write them, into head;
// a 204 has no Content-Length, nor has a 304 (its body is the one a 200 would have,
// which it does not carry).
void format_head(std::string& head, const Response& response, unsigned version,
                 std::size_t content_length, bool keep_alive) {
  head.clear();
  auto out = std::back_inserter(head);
  fmt::format_to(out, "HTTP/{}.{} {} ", version / 10, version % 10, response.status);
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(response.status));
  head.append(reason);
  head.append("\r\n");
  for (const auto& [name, value] : response.headers) {
    head.append(name);
    head.append(": ");
    head.append(value);
    head.append("\r\n");
  }
  if (response.status != 204 && response.status != 304)
    fmt::format_to(out, "Content-Length: {}\r\n", content_length);
  if (version >= 11 && !keep_alive) head.append("Connection: close\r\n");
  if (version < 11 && keep_alive) head.append("Connection: keep-alive\r\n");
  head.append("\r\n");
}

// Writes the response as one gathered write of head and body; HEAD gets the same
// status and headers without a body. What the socket takes at once is written
// without a timer; only a response that does not fit its send buffer waits, with
// the write time-out. The socket must be in non-blocking mode.
asio::awaitable<boost::system::error_code> write_response(
    beast::tcp_stream& stream, std::string& head, const Response& response, unsigned version,
    bool head_only, bool keep_alive, std::chrono::milliseconds timeout) {
  std::size_t body_size = response.body ? response.body->size() : 0;
  format_head(head, response, version, body_size, keep_alive);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                            head_only || body_size == 0
                                                ? asio::const_buffer()
                                                : asio::buffer(response.body->data(), body_size)};
  boost::system::error_code ec;
  std::size_t written = stream.socket().write_some(buffers, ec);
  if (written == asio::buffer_size(buffers)) co_return boost::system::error_code{};
  if (ec && ec != asio::error::would_block) co_return ec;
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
  rest.consume(written);
  stream.expires_after(timeout);
  auto [write_ec, n] =
      co_await asio::async_write(stream, rest, asio::as_tuple(asio::use_awaitable));
  co_return write_ec;
}

// After rejecting a request, reads and drops what the client still sends for a
// moment, so that closing does not reset the connection before the client has
// read the rejection.
asio::awaitable<void> drain_before_close(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kDrainTimeout);
  char sink[4096];
  std::size_t drained = 0;
  while (drained < kDrainLimit) {
    auto [read_ec, n] =
        co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (read_ec) break;
    drained += n;
  }
}

using RequestParser = http::request_parser<http::string_body>;

void apply_limits(RequestParser& parser, std::uint64_t body_limit) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(body_limit);
  parser.eager(true);
}

// Parses what the buffer holds: success when the request is complete,
// http::error::need_more when it is not, or the parse error.
boost::system::error_code parse_buffered(RequestParser& parser, beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  while (!parser.is_done()) {
    if (buffer.size() == 0) return http::error::need_more;
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec) return ec;
    if (used == 0) return http::error::need_more;
  }
  return ec;
}

// The parts of a request the router reads; the CORS, provenance and condition
// headers only when it uses them (a lookup that finds nothing allocates nothing).
RouteRequest route_request(const RequestParser::value_type& request, const Router& router) {
  RouteRequest routed;
  routed.method = request.method_string();
  routed.target = request.target();
  routed.body = request.body();
  if (router.uses_cors()) {
    routed.origin = request[http::field::origin];
    routed.access_control_request_method = request[http::field::access_control_request_method];
    routed.access_control_request_headers = request[http::field::access_control_request_headers];
  }
  if (router.uses_guard()) {
    routed.origin = request[http::field::origin];
    routed.host = request[http::field::host];
    routed.sec_fetch_site = request["sec-fetch-site"];
    routed.sec_fetch_mode = request["sec-fetch-mode"];
    routed.authorization = request[http::field::authorization];
    routed.quillmap_admin = request["x-quillmap-admin"];
  }
  if (router.uses_conditions()) {
    routed.conditions.if_none_match = request[http::field::if_none_match];
    routed.conditions.if_modified_since = request[http::field::if_modified_since];
  }
  return routed;
}

unsigned rejection_status(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

// Waits up to the idle time-out for the first bytes of the next request.
asio::awaitable<bool> await_next_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         std::chrono::milliseconds idle_timeout) {
  if (buffer.size() > 0) co_return true;  // pipelined
  stream.expires_after(idle_timeout);
  auto [ec, n] =
      co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
  buffer.commit(n);
  co_return !ec;
}

// Watches a connection for its client going away while the request's handler
// waits on the outside world. Only a handler's ClientWatch::Scope starts it, with
// one read of the socket that ends at the first bytes (a pipelined next request:
// they are kept for it, and that client has not gone), at end of stream or an
// error such as a reset (the client has gone: the handler is cancelled through
// the connection's cancellation signal while watched), or by finish().
//
// The read may complete after the watch is gone (a handler that threw unwinds
// the connection's frame with the read in flight): it reads into a block of its
// own, shared with its handler, and reaches the watch only while it lives.
class ConnectionWatch final : public ClientWatch {
 public:
  ConnectionWatch(tcp::socket& socket, beast::flat_buffer& buffer,
                  asio::cancellation_signal& cancel)
      : socket_(socket), buffer_(buffer), cancel_(cancel) {}
  ~ConnectionWatch() {
    if (read_) read_->watch = nullptr;
  }
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  bool reading() const { return read_ != nullptr; }
  bool gone() const { return gone_; }
  bool cancelled() const { return cancelled_; }

  // Ends the read in flight and waits until its handler has run; after it the
  // buffer holds whatever the read brought.
  asio::awaitable<void> finish() {
    asio::steady_timer finished(socket_.get_executor(), asio::steady_timer::time_point::max());
    finished_ = &finished;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    co_await finished.async_wait(asio::as_tuple(asio::use_awaitable));
    finished_ = nullptr;
  }

 private:
  static constexpr std::size_t kReadSize = 4096;

  struct Read {
    ConnectionWatch* watch;  // null once the watch is gone
    std::array<char, kReadSize> bytes;
  };

  void start() override {
    watching_ = true;
    if (gone_) {
      cancel();
    } else if (!read_ && !heard_ && buffer_.size() == 0) {
      read_ = std::make_shared<Read>();
      read_->watch = this;
      socket_.async_read_some(asio::buffer(read_->bytes),
                              [read = read_](const boost::system::error_code& ec, std::size_t n) {
                                if (read->watch != nullptr) read->watch->on_read(ec, n);
                              });
    }
  }

  void stop() override { watching_ = false; }

  void on_read(const boost::system::error_code& ec, std::size_t n) {
    std::shared_ptr<Read> read = std::move(read_);
    if (n > 0) {
      asio::buffer_copy(buffer_.prepare(n), asio::buffer(read->bytes.data(), n));
      buffer_.commit(n);
      heard_ = true;
    } else if (ec && ec != asio::error::operation_aborted) {
      gone_ = true;
      if (watching_) cancel();
    }
    if (finished_ != nullptr) finished_->cancel();
  }

  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  asio::cancellation_signal& cancel_;
  asio::steady_timer* finished_ = nullptr;
  std::shared_ptr<Read> read_;  // the read in flight
  bool watching_ = false;
  bool heard_ = false;
  bool gone_ = false;
  bool cancelled_ = false;
};

// How long a connection accepted as a stop began may take to send its request.
constexpr std::chrono::milliseconds kFirstRequestWhileDraining{1000};

// A server's connections, for a stop. Each entry's fields are used on its
// connection's own thread only; the list and the counters anywhere.
struct Connections {
  struct Entry {
    asio::any_io_executor executor;
    beast::tcp_stream* stream = nullptr;  // null once the connection has ended
    bool busy = false;                    // from a request's first bytes to its answer
  };
  using List = std::list<std::shared_ptr<Entry>>;

  Mutex mutex;
  List entries GUARDED_BY(mutex);
  std::atomic<bool> draining{false};
  std::atomic<std::int64_t> busy{0};

  // Runs fn(entry) on each connection's own thread.
  template <class Fn>
  void for_each(Fn fn) {
    MutexLock lock(mutex);
    for (const auto& entry : entries) asio::post(entry->executor, [entry, fn] { fn(*entry); });
  }
};

// Registers the connection while it lives.
class ConnectionEntry {
 public:
  ConnectionEntry(Connections& connections, beast::tcp_stream& stream)
      : connections_(connections), entry_(std::make_shared<Connections::Entry>()) {
    entry_->executor = stream.get_executor();
    entry_->stream = &stream;
    MutexLock lock(connections_.mutex);
    at_ = connections_.entries.insert(connections_.entries.end(), entry_);
  }
  ~ConnectionEntry() {
    set_busy(false);
    entry_->stream = nullptr;
    MutexLock lock(connections_.mutex);
    connections_.entries.erase(at_);
  }
  ConnectionEntry(const ConnectionEntry&) = delete;
  ConnectionEntry& operator=(const ConnectionEntry&) = delete;

  void set_busy(bool busy) {
    if (entry_->busy == busy) return;
    entry_->busy = busy;
    connections_.busy.fetch_add(busy ? 1 : -1, std::memory_order_relaxed);
  }

 private:
  Connections& connections_;
  std::shared_ptr<Connections::Entry> entry_;
  Connections::List::iterator at_;
};

// cancel is the signal bound to the connection's coroutine; only its
// ConnectionWatch emits it.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       HttpServerOptions options,
                                       std::shared_ptr<Connections> connections,
                                       asio::cancellation_signal& cancel) {
  ConnectionGauge gauge(options.open_connections);
  // A cancelled wait ends with an error, never an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  beast::tcp_stream stream(std::move(socket));
  ConnectionEntry entry(*connections, stream);
  beast::flat_buffer buffer;
  std::string head;
  for (bool first = true;; first = false) {
    entry.set_busy(false);
    std::chrono::milliseconds idle_timeout = options.idle_timeout;
    if (connections->draining.load()) {
      // A connection accepted as the stop began gets its first request answered.
      if (!first) break;
      idle_timeout = std::min(idle_timeout, kFirstRequestWhileDraining);
    }
    if (!co_await await_next_request(stream, buffer, idle_timeout)) break;
    entry.set_busy(true);
    RequestParser parser;
    apply_limits(parser, options.body_limit);
    // Usually the whole request has arrived with its first bytes.
    boost::system::error_code read_ec = parse_buffered(parser, buffer);
    if (read_ec == http::error::need_more) {
      stream.expires_after(options.request_timeout);
      auto [ec, n] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      read_ec = ec;
    }
    if (read_ec == http::error::end_of_stream || read_ec == beast::error::timeout ||
        read_ec == asio::error::connection_reset || read_ec == asio::error::eof) {
      break;
    }
    if (read_ec) {
      Response rejection = Response::empty(rejection_status(read_ec));
      co_await write_response(stream, head, rejection, 11, false, false, options.write_timeout);
      co_await drain_before_close(stream);
      co_return;
    }
    const auto& request = parser.get();
    RouteRequest routed = route_request(request, *router);
    ConnectionWatch watch(stream.socket(), buffer, cancel);
    Response response = co_await router->dispatch(routed, watch);
    if (watch.reading()) co_await watch.finish();
    if (watch.cancelled()) break;  // the client has gone; nobody reads this answer
    bool keep_alive = request.keep_alive() && !connections->draining.load();
    bool head_only = request.method() == http::verb::head;
    auto write_ec = co_await write_response(stream, head, response, request.version(), head_only,
                                            keep_alive, options.write_timeout);
    if (write_ec || !keep_alive || watch.gone()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

void log_exception(std::string_view what, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::error(kLogTarget, std::string(what) + e.what());
  } catch (...) {
    log::error(kLogTarget, std::string(what) + "unknown exception");
  }
}

}  // namespace

asio::awaitable<std::optional<Response>> answer_request_bytes(const Router& router,
                                                              std::string_view bytes) {
  RequestParser parser;
  apply_limits(parser, HttpServerOptions{}.body_limit);
  asio::const_buffer input(bytes.data(), bytes.size());
  boost::system::error_code ec;
  while (!parser.is_done() && input.size() > 0) {
    std::size_t used = parser.put(input, ec);
    if (ec == http::error::need_more) break;
    if (ec) co_return Response::empty(rejection_status(ec));
    if (used == 0) break;
    input += used;
  }
  if (!parser.is_done()) co_return std::nullopt;
  const auto& request = parser.get();
  RouteRequest routed = route_request(request, router);
  co_return co_await router.dispatch(routed);
}

struct HttpServer::Impl {
  asio::io_context& ioc;
  tcp::acceptor acceptor;
  HttpServerOptions options;
  std::shared_ptr<Connections> connections = std::make_shared<Connections>();

  // Connections go round-robin to the executors, or each to a strand of its own
  // on ioc when there are none.
  asio::awaitable<void> accept_loop(std::shared_ptr<const Router> router,
                                    std::vector<asio::any_io_executor> executors) {
    asio::steady_timer pause(ioc);
    std::size_t next = 0;
    for (;;) {
      asio::any_io_executor home = executors.empty() ? asio::any_io_executor(asio::make_strand(ioc))
                                                     : executors[next++ % executors.size()];
      auto [ec, socket] = co_await acceptor.async_accept(home, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;  // the listener was closed
      if (ec) {
        if (is_transient_accept_error(ec)) continue;
        log::error(kLogTarget, "accept error: " + ec.message());
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto executor = socket.get_executor();
      // The signal lives with the completion handler, so it outlasts the coroutine.
      auto cancel = std::make_shared<asio::cancellation_signal>();
      auto slot = cancel->slot();
      auto done = [cancel](std::exception_ptr e) { log_exception("connection failed: ", e); };
      asio::co_spawn(executor,
                     serve_connection(std::move(socket), router, options, connections, *cancel),
                     asio::bind_cancellation_slot(slot, std::move(done)));
    }
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
HttpServer::~HttpServer() = default;

Result<HttpServer> HttpServer::bind(asio::io_context& ioc, std::string_view bind_addr,
                                    HttpServerOptions options) {
  auto endpoints = resolve(bind_addr);
  if (!endpoints) return std::unexpected(endpoints.error());
  if (endpoints->empty()) return fail("could not resolve to any address");
  Result<void> bound = ok();
  for (const tcp::endpoint& endpoint : *endpoints) {
    auto impl = std::make_unique<Impl>(Impl{ioc, tcp::acceptor(ioc), options});
    bound = open_listener(impl->acceptor, endpoint);
    if (bound) return HttpServer(std::move(impl));
  }
  return std::unexpected(bound.error());
}

Result<HttpServer> HttpServer::adopt(asio::io_context& ioc, int fd, HttpServerOptions options) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return os_error(std::error_code(errno, std::system_category()));
  }
  auto impl = std::make_unique<Impl>(Impl{ioc, tcp::acceptor(ioc), options});
  boost::system::error_code ec;
  impl->acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return os_error(ec);
  return HttpServer(std::move(impl));
}

std::string HttpServer::local_address() const {
  tcp::endpoint endpoint = impl_->acceptor.local_endpoint();
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::uint16_t HttpServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

bool HttpServer::loopback_only() const {
  return impl_->acceptor.local_endpoint().address().is_loopback();
}

void HttpServer::stop_accepting() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

void HttpServer::drain() {
  impl_->connections->draining = true;
  impl_->connections->for_each([](Connections::Entry& entry) {
    boost::system::error_code ignored;
    if (entry.stream != nullptr && !entry.busy) entry.stream->socket().cancel(ignored);
  });
}

std::size_t HttpServer::requests_in_flight() const {
  return static_cast<std::size_t>(
      std::max<std::int64_t>(0, impl_->connections->busy.load(std::memory_order_relaxed)));
}

std::size_t HttpServer::cut_off() {
  std::size_t in_flight = requests_in_flight();
  impl_->connections->for_each([](Connections::Entry& entry) {
    boost::system::error_code ignored;
    if (entry.stream != nullptr) entry.stream->socket().close(ignored);
  });
  return in_flight;
}

void HttpServer::serve(std::shared_ptr<const Router> router,
                       std::vector<asio::any_io_executor> executors) {
  asio::co_spawn(impl_->ioc, impl_->accept_loop(std::move(router), std::move(executors)),
                 [](std::exception_ptr e) { log_exception("accept loop failed: ", e); });
}

}  // namespace quillmap
