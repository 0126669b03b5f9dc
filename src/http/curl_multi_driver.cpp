#include "http/curl_multi_driver.hpp"

#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

namespace quillmap {

namespace asio = boost::asio;

namespace {

// Idle connections a context keeps for reuse.
constexpr long kMaxPooledConnections = 1024;

void* as_private(std::uint64_t id) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
}

}  // namespace

// A socket curl asked to watch. The descriptor only borrows curl's fd: it is
// always released, never closed, and curl closes the fd after telling us to
// forget it. A wait still pending then completes later and finds `forgotten`.
struct CurlMultiDriver::Watch {
  Watch(const asio::any_io_executor& executor, curl_socket_t fd) : fd(fd), descriptor(executor) {}
  ~Watch() {
    if (descriptor.is_open()) descriptor.release();
  }

  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
  bool reading = false;
  bool writing = false;
  bool forgotten = false;
};

CurlMultiDriver& CurlMultiDriver::of(asio::io_context& context) {
  return asio::use_service<CurlMultiDriver>(context);
}

CurlMultiDriver::CurlMultiDriver(asio::io_context& context)
    : service(context), strand_(asio::make_strand(context)), timer_(strand_) {
  // The reactor's services are made before this one is registered, so that they
  // are shut down after it: shutdown() still releases descriptors through them.
  asio::posix::stream_descriptor make_descriptor_service(context);
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMultiDriver::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMultiDriver::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
}

CurlMultiDriver::~CurlMultiDriver() {
  shutdown();
}

std::uint64_t CurlMultiDriver::start(std::unique_ptr<CurlTransfer> transfer) {
  const std::uint64_t id = next_id_++;
  asio::dispatch(strand_, [this, id, transfer = std::move(transfer)]() mutable {
    if (shut_down_) return;
    CURL* easy = transfer->easy();
    curl_easy_setopt(easy, CURLOPT_PRIVATE, as_private(id));
    if (multi_ == nullptr || curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      transfer->finished(CURLE_FAILED_INIT);
      return;
    }
    running_.emplace(id, std::move(transfer));
  });
  return id;
}

void CurlMultiDriver::cancel(std::uint64_t transfer_id) {
  asio::dispatch(strand_, [this, transfer_id] {
    auto node = running_.extract(transfer_id);
    if (node.empty()) return;
    curl_multi_remove_handle(multi_, node.mapped()->easy());
    node.mapped()->cancelled();
  });
}

void CurlMultiDriver::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // Destroying a transfer destroys whatever awaits it; nothing of this driver is
  // touched while that happens.
  auto running = std::move(running_);
  running_.clear();
  for (auto& [id, transfer] : running) curl_multi_remove_handle(multi_, transfer->easy());
  running.clear();
  timer_.cancel();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  for (auto& [fd, watch] : sockets_) {
    watch->forgotten = true;
    watch->descriptor.release();
  }
  sockets_.clear();
}

int CurlMultiDriver::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* driver = static_cast<CurlMultiDriver*>(self);
  if (what == CURL_POLL_REMOVE) {
    driver->forget(fd);
  } else {
    driver->watch(fd, what);
  }
  return 0;
}

// curl asks for a call of curl_multi_socket_action(CURL_SOCKET_TIMEOUT) after
// timeout_ms, at once for 0, never for -1; it must not be made from here. curl
// moves its deadline on almost every call, so the timer is only set again when
// the deadline comes earlier than its expiry: a wait that ends early waits again
// for the rest, and "at once" is a plain post.
int CurlMultiDriver::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* driver = static_cast<CurlMultiDriver*>(self);
  if (timeout_ms < 0) {
    driver->deadline_.reset();
    if (driver->timer_waiting_) driver->timer_.cancel();
    driver->timer_waiting_ = false;
    return 0;
  }
  const auto now = std::chrono::steady_clock::now();
  driver->deadline_ = now + std::chrono::milliseconds(timeout_ms);
  if (timeout_ms == 0) {
    if (!driver->timeout_posted_) {
      driver->timeout_posted_ = true;
      asio::post(driver->strand_, [driver] {
        driver->timeout_posted_ = false;
        driver->on_deadline();
      });
    }
  } else if (!driver->timer_waiting_ || driver->timer_.expiry() > *driver->deadline_) {
    driver->wait_for_deadline();
  }
  return 0;
}

void CurlMultiDriver::wait_for_deadline() {
  timer_.expires_at(*deadline_);  // a wait still pending ends with operation_aborted
  timer_waiting_ = true;
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    timer_waiting_ = false;
    on_deadline();
  });
}

void CurlMultiDriver::on_deadline() {
  if (!deadline_) return;
  if (std::chrono::steady_clock::now() < *deadline_) {
    if (!timer_waiting_) wait_for_deadline();
    return;
  }
  deadline_.reset();
  act(CURL_SOCKET_TIMEOUT, 0);
}

void CurlMultiDriver::watch(curl_socket_t fd, int what) {
  auto& watch = sockets_[fd];
  if (watch == nullptr) {
    watch = std::make_shared<Watch>(strand_, fd);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    if (ec) {
      // The reactor would not take the socket: curl learns it as a socket error.
      sockets_.erase(fd);
      asio::post(strand_, [this, fd] { act(fd, CURL_CSELECT_ERR); });
      return;
    }
  }
  watch->wanted = what;
  arm(watch);
}

void CurlMultiDriver::forget(curl_socket_t fd) {
  auto node = sockets_.extract(fd);
  if (node.empty()) return;
  node.mapped()->forgotten = true;
  node.mapped()->descriptor.release();
}

// Starts a wait for each direction curl wants that has none pending. The
// reactor reports a socket that is already ready at once.
void CurlMultiDriver::arm(const std::shared_ptr<Watch>& watch) {
  auto on_ready = [this, watch](bool read, boost::system::error_code ec) {
    (read ? watch->reading : watch->writing) = false;
    if (watch->forgotten || ec == asio::error::operation_aborted) return;
    const int wanted_bit = read ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((watch->wanted & wanted_bit) == 0) return;
    act(watch->fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
    if (!watch->forgotten) arm(watch);
  };
  if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                 [on_ready](boost::system::error_code ec) { on_ready(true, ec); });
  }
  if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                 [on_ready](boost::system::error_code ec) { on_ready(false, ec); });
  }
}

void CurlMultiDriver::act(curl_socket_t fd, int events) {
  if (shut_down_ || multi_ == nullptr) return;
  int still_running = 0;
  curl_multi_socket_action(multi_, fd, events, &still_running);
  finish_completed();
}

void CurlMultiDriver::finish_completed() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;
    void* id = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &id);
    curl_multi_remove_handle(multi_, easy);
    auto node = running_.extract(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id)));
    if (!node.empty()) node.mapped()->finished(result);
  }
}

}  // namespace quillmap
