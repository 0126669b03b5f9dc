// Shared test fixtures: temporary directories, a scriptable fake upstream tile
// server on loopback, a blocking HTTP client for tests, a launcher for the real
// quillmap binary, and helpers to run coroutines and capture log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace quillmap::test {

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
// How many file descriptors this process has open.
int open_descriptors();
void write_file(const std::filesystem::path& path, std::string_view data);

// A small tmpfs mounted on a fresh directory, for disk-fault tests. Mounting needs
// root (or CAP_SYS_ADMIN); mounted() says whether it worked. Unmounted on destruction.
class TmpfsMount {
 public:
  explicit TmpfsMount(std::size_t size_bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  // Writes a filler file until the file system is full.
  void fill();
  // Lays a read-only bind mount over the path: new opens fail with EROFS, while
  // descriptors opened before stay writable, as after a remount of a busy disk.
  void make_read_only();
  void make_writable();

 private:
  TempDir dir_;
  bool mounted_ = false;
  bool read_only_ = false;
};

// What audit_layer found in one layer's cache directory.
struct CacheAudit {
  std::size_t rows = 0;
  std::size_t temporary_files = 0;
  // PRAGMA integrity_check failures, rows without a file, files whose size differs
  // from the row's file_size or whose bytes differ from the expected ones.
  std::vector<std::string> problems;
};

// Checks meta.db and every row's tile file; expected(z, x, y) gives the bytes the
// upstream serves for a tile.
CacheAudit audit_layer(
    const std::filesystem::path& layer_dir,
    const std::function<std::string(std::uint8_t z, std::uint32_t x, std::uint32_t y)>& expected);

// Runs one coroutine to completion on a private io_context and returns its result.
template <class T>
T run_coro(boost::asio::awaitable<T> coro) {
  boost::asio::io_context ioc;
  auto future = boost::asio::co_spawn(ioc, std::move(coro), boost::asio::use_future);
  ioc.run();
  return future.get();
}

// Collects the log lines written while it lives (colour off, filter as given).
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "quillmap=trace");
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Lines containing every one of the fragments.
  std::vector<std::string> matching(std::initializer_list<std::string_view> fragments) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One scripted answer of the fake upstream.
struct Answer {
  enum class Kind {
    Respond,     // status, headers and body
    Drop,        // close the connection without answering
    Hang,        // accept the request and never answer
    CutMidBody,  // announce the body's length, send half of it, close
    Drip,        // send the head with the status, then the body one byte every 50 ms
  };
  Kind kind = Kind::Respond;
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};

  static Answer ok(std::string body) { return Answer{Kind::Respond, 200, std::move(body), {}, {}}; }
  static Answer status_only(unsigned status) { return Answer{Kind::Respond, status, {}, {}, {}}; }
  static Answer of(Kind kind) { return Answer{kind, 200, "partial-body-bytes", {}, {}}; }
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

// An HTTP/1.1 server on 127.0.0.1 and a free port, with its own thread. Each
// target answers from its script in order, repeating the last answer; targets
// without a script answer with the default (404 unless set).
class FakeUpstream {
 public:
  FakeUpstream();
  ~FakeUpstream();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by path, e.g. url("/{z}/{x}/{y}.png").
  std::string url(std::string_view path) const;

  void script(const std::string& target, std::vector<Answer> answers);
  void set_default(Answer answer);
  std::vector<RecordedRequest> requests() const;
  std::size_t count(const std::string& target) const;
  void clear_requests();
  // Accepted connections not yet closed on this side (a hanging answer holds its own).
  int open_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

struct HttpResult {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One blocking request on a new connection to 127.0.0.1:port, with extra headers.
HttpResult http_request(std::uint16_t port, std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {});
// Sends raw bytes and returns everything the server sends until it closes
// (or until the timeout). A byte_gap sends them one at a time, that far apart,
// and stops sending once the server has closed.
std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5),
                         std::chrono::milliseconds byte_gap = std::chrono::milliseconds(0));

// A TCP port on 127.0.0.1 that was free a moment ago, for a child process to bind.
std::uint16_t free_port();

// Paths of the built quillmap and quillmap-seed binaries.
std::string quillmap_binary();
std::string quillmap_seed_binary();

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A running quillmap process (or another of the project's programs) with its
// output captured.
class ServiceProcess {
 public:
  // Starts the binary with args in dir, with extra environment variables and
  // NO_COLOR set unless given.
  ServiceProcess(std::vector<std::string> args, const std::filesystem::path& dir,
                 std::map<std::string, std::string> env = {},
                 std::string binary = quillmap_binary());
  ~ServiceProcess();  // kills the process if still running

  // Waits until standard output contains text; false if the process exits or
  // the timeout passes first.
  bool wait_for_output(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to exit by itself and returns what it printed.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void kill_now();
  void send_signal(int signal);
  std::string out() const;
  std::string err() const;
  int pid() const;
  bool running();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs quillmap to its exit (it must exit on its own).
ProcessResult run_quillmap(std::vector<std::string> args, const std::filesystem::path& dir,
                           std::map<std::string, std::string> env = {});

// A small valid configuration; layers are (name, upstream_url, optional fallback).
struct TestLayer {
  std::string name;
  std::string upstream_url;
  std::optional<std::string> fallback_upstream_url;
};
std::string make_config(const std::string& bind_addr, const std::filesystem::path& cache_dir,
                        const std::vector<TestLayer>& layers, double max_cache_size_gb = 1,
                        std::uint32_t tile_ttl_days = 7,
                        std::uint64_t eviction_interval_secs = 3600);

}  // namespace quillmap::test

#include "cache.hpp"
#include "config.hpp"
#include "http_client.hpp"
#include "http_server.hpp"

namespace quillmap::test {

// The whole service in one process: application state, router and server on
// 127.0.0.1 and a free port, run by two io_context threads.
class InProcessService {
 public:
  explicit InProcessService(
      Config config, HttpClientOptions client_options = {},
      std::chrono::milliseconds upstream_backoff = std::chrono::milliseconds(20));
  ~InProcessService();

  std::uint16_t port() const { return port_; }
  const AppState& state() const { return *state_; }
  LayerState& layer(const std::string& name) const { return *state_->layers->at(name); }
  HttpResult get(std::string_view target) const { return http_request(port_, "GET", target); }
  // Starts the background eviction task on the service's io_context.
  void start_eviction(std::uint64_t interval_secs);

 private:
  boost::asio::io_context ioc_;
  boost::asio::thread_pool blocking_{2};
  std::optional<AppState> state_;
  std::optional<HttpServer> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

// A Config for tests, parsed from make_config's text.
Config test_config(const std::filesystem::path& cache_dir, const std::vector<TestLayer>& layers,
                   std::uint32_t tile_ttl_days = 7);

}  // namespace quillmap::test
