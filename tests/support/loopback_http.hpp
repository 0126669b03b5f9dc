// A test's side of HTTP on loopback: one blocking request, raw bytes in and
// out, and a free port for a child process to bind.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmap::test {

struct HttpResult {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One blocking request on a new connection to 127.0.0.1:port, with extra headers
// ("Host: 127.0.0.1" unless they name another).
HttpResult http_request(std::uint16_t port, std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {});
// The same with a request body (sent with its content-length; always for POST).
HttpResult http_request_with_body(
    std::uint16_t port, std::string_view method, std::string_view target, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& headers = {});
// Sends raw bytes and returns everything the server sends until it closes
// (or until the timeout). A byte_gap sends them one at a time, that far apart,
// and stops sending once the server has closed.
std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5),
                         std::chrono::milliseconds byte_gap = std::chrono::milliseconds(0));

// A TCP port on 127.0.0.1 that was free a moment ago, for a child process to bind.
// It lies below the range the kernel gives outgoing connections
// (ip_local_port_range), so the tests' own clients, which open thousands of
// connections side by side, cannot take it before the child binds it; it is
// random and never the same twice in one process, so tests running at once
// rarely meet. Thread-safe.
std::uint16_t free_port();

// The text with ASCII letters in lower case, for header names.
std::string lower_case(std::string_view text);

}  // namespace quillmap::test
