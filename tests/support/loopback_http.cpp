/*
 * Gives tests blocking HTTP calls, a raw byte exchange and port numbers, with a new io_context and
 * connection for each exchange. The HTTP calls parse a complete response and throw on a connection
 * or protocol error, while the raw exchange tolerates a server that closes early and returns what
 * it got. Only the port picker keeps state between calls, and it guards that with a mutex.
 */
#include "support/loopback_http.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quillmap::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string lower_case(std::string_view text) {
  std::string out(text);
  // Taken as unsigned char because std::tolower is undefined for negative values, which a plain
  // char may hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

HttpResult http_request(std::uint16_t port, std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  return http_request_with_body(port, method, target, {}, headers);
}

HttpResult http_request_with_body(std::uint16_t port, std::string_view method,
                                  std::string_view target, std::string_view body,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) {
    // set replaces the default Host, so one is sent; insert keeps repeated names as separate
    // header lines.
    if (lower_case(name) == "host") {
      req.set(http::field::host, value);
    } else {
      req.insert(name, value);
    }
  }
  if (!body.empty() || method == "POST") {
    req.body() = std::string(body);
    req.prepare_payload();
  }
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A response to HEAD may announce a content-length but carries no body; without skip the parser
  // would wait for those bytes.
  if (req.method() == http::verb::head) parser.skip(true);
  http::read(stream, buffer, parser);
  HttpResult result;
  const auto& res = parser.get();
  result.status = res.result_int();
  for (const auto& field : res)
    result.headers[lower_case(field.name_string())] = std::string(field.value());
  result.body = res.body();
  beast::error_code ec;
  // The error is ignored because the server may have closed the connection already, and the result
  // is complete.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return result;
}

std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout, std::chrono::milliseconds byte_gap) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::error_code write_error;  // the server may close before reading everything
  if (byte_gap.count() == 0) {
    asio::write(stream.socket(), asio::buffer(bytes), write_error);
  } else {
    stream.socket().set_option(tcp::no_delay(true), write_error);
    for (std::size_t i = 0; i < bytes.size() && !write_error; ++i) {
      asio::write(stream.socket(), asio::buffer(&bytes[i], 1), write_error);
      std::this_thread::sleep_for(byte_gap);
    }
  }
  std::string received;
  char buf[4096];
  stream.socket().non_blocking(false);
  // The timeout starts after sending: 100 bytes with a gap of 10 ms take about a second before it
  // begins to count.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = stream.socket().native_handle();
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline can pass between the loop's check and this one, and poll takes a negative
    // timeout as no limit, hence the floor of 0. A timeout or an error ends the loop with what has
    // arrived.
    if (::poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  return received;
}

namespace {

// The first port of the kernel's range for outgoing connections.
unsigned first_ephemeral_port() {
  // Also the fallback where the range cannot be read or parsed.
  unsigned low = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%u", &low) != 1) low = 32768;
    std::fclose(range);
  }
  return low;
}

// Tries the port by binding it without listening; the probe closes on return, which frees the port
// again.
bool binds(asio::io_context& ioc, std::uint16_t port) {
  tcp::acceptor probe(ioc);
  boost::system::error_code ec;
  probe.open(tcp::v4(), ec);
  if (!ec) probe.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

}  // namespace

std::uint16_t free_port() {
  static std::mutex mutex;
  static std::set<std::uint16_t> given;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  asio::io_context ioc;
  // A kernel range starting at 32768 gives picks from 10000 to 32767. The cap at 65536 keeps the
  // pick within 16 bits.
  const unsigned top = std::min(first_ephemeral_port(), 65536u) - 1;
  // With a range starting at 1024, top is 1023 and the kernel chooses below; the bound ensures at
  // least 2001 candidates.
  if (top >= 12000) {
    std::uniform_int_distribution<unsigned> pick(10000, top);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<std::uint16_t>(pick(random));
      if (!given.contains(port) && binds(ioc, port)) {
        given.insert(port);
        return port;
      }
    }
  }
  // No room below the kernel's range: let it choose.
  tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

}  // namespace quillmap::test
