// Runs libcurl transfers inside an io_context: one curl multi handle per context,
// whose sockets and time-out wait in the context's own reactor and are handed to
// curl_multi_socket_action when they are ready. A transfer therefore runs on the
// threads of the context that started it, with no thread or poll loop of its own,
// and its connections are pooled per context.
//
//   auto& driver = CurlMultiDriver::of(io_context);
//   driver.start(std::make_unique<MyTransfer>(...));  // finished() is called at its end
//
// The driver is an io_context service: it lives until the context is destroyed,
// and a context run by several threads is served through a strand. When the
// context shuts down, transfers still running are removed and destroyed without
// being told.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quillmap {

// One transfer: an easy handle configured by its owner, and what to do at its end.
// The driver owns it from start() until it has called one of its two ends.
class CurlTransfer {
 public:
  virtual ~CurlTransfer() = default;
  // The configured easy handle; it stays the transfer's to clean up. The driver
  // uses its CURLOPT_PRIVATE.
  virtual CURL* easy() const = 0;
  // The transfer ran to its end with this result, or could not be added to the
  // multi handle (CURLE_FAILED_INIT). Called on the driver's strand.
  virtual void finished(CURLcode result) = 0;
  // The transfer was removed by cancel() before its end; its connection is closed.
  virtual void cancelled() = 0;
};

class CurlMultiDriver final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  // The driver of this context, created on first use. Thread-safe.
  static CurlMultiDriver& of(boost::asio::io_context& context);

  explicit CurlMultiDriver(boost::asio::io_context& context);
  ~CurlMultiDriver() override;

  // Adds the transfer and returns a number that names it to cancel(). Thread-safe;
  // the transfer starts on the driver's strand, at once when the caller runs the
  // context. If the multi handle could not be created, it finishes with
  // CURLE_FAILED_INIT.
  std::uint64_t start(std::unique_ptr<CurlTransfer> transfer);

  // Removes a transfer that has not ended yet and calls its cancelled(); one that
  // has ended is left alone. Thread-safe; never overtakes the start() it names.
  void cancel(std::uint64_t transfer_id);

 private:
  struct Watch;

  void shutdown() override;

  // The rest runs on strand_ only.
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* watch);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  void wait_for_deadline();
  void on_deadline();
  void watch(curl_socket_t fd, int what);
  void forget(curl_socket_t fd);
  void arm(const std::shared_ptr<Watch>& watch);
  void act(curl_socket_t fd, int events);
  void finish_completed();

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // of curl's time-out call
  bool timer_waiting_ = false;   // a wait on timer_ is pending and not cancelled
  bool timeout_posted_ = false;  // a time-out call "at once" is posted
  CURLM* multi_ = nullptr;
  std::atomic<std::uint64_t> next_id_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<CurlTransfer>> running_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> sockets_;
  bool shut_down_ = false;
};

}  // namespace quillmap
