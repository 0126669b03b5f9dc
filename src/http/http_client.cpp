#include "http/http_client.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/mutex.hpp"
#include "runtime/completion.hpp"

namespace quillmap {

namespace asio = boost::asio;

namespace {

constexpr long kMaxRedirects = 10;
constexpr long kKeepAliveSecs = 15;
constexpr int kKeepAliveProbes = 3;
constexpr unsigned kTcpUserTimeoutMs = 30000;
constexpr long kIdleConnectionSecs = 90;
constexpr long kMaxPooledConnections = 1024;
// No tile comes near this; a larger answer is a fault of the upstream.
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

bool is_usable_header_value(std::string_view value) {
  return std::ranges::none_of(value,
                              [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

bool is_absolute_url_with_host(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* host = nullptr;
  if (ok) ok = curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  curl_free(host);
  curl_url_cleanup(parsed);
  return ok;
}

// libcurl picks the proxy for every hop of a transfer itself, redirects included,
// from http_proxy (lower case only), https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY
// and no_proxy/NO_PROXY. It ignores the upper-case HTTP_PROXY; setting that on a
// transfer would send every hop through it, an https hop after a redirect too.
// So an upper-case HTTP_PROXY becomes http_proxy, once, before the first
// transfer: libcurl then uses it for http hops only.
void adopt_upper_case_http_proxy() {
  if (std::getenv("http_proxy") != nullptr) return;
  const char* proxy = std::getenv("HTTP_PROXY");
  if (proxy != nullptr && *proxy != '\0') ::setenv("http_proxy", proxy, 0);
}

int set_socket_options(void*, curl_socket_t fd, curlsocktype) {
  int probes = kKeepAliveProbes;
  unsigned user_timeout = kTcpUserTimeoutMs;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  return CURL_SOCKOPT_OK;
}

}  // namespace

// One request in flight. Owned by the transfer thread from submission to completion.
struct Transfer {
  std::uint64_t id = 0;  // names it to cancel(); never reused
  std::string url;
  std::string user_agent;
  bool head = false;
  std::optional<std::string> post_body;  // a POST with this body; its answer's body is always read
  ExtraHeaders extra_headers;
  std::move_only_function<void(ClientResult)> complete;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  long status = 0;  // of the response whose head is being read
  bool saw_location = false;
  std::string etag;  // of the response whose head is being read
  std::string last_modified;
  bool head_complete = false;  // the final response's head has arrived
  std::string body;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  bool is_success() const { return status >= 200 && status < 300; }
  bool keeps_validators() const { return is_success() || status == 304; }
  bool reads_body() const { return is_success() || post_body.has_value(); }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      std::size_t space = line.find(' ');
      t->status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
      t->saw_location = false;
      t->head_complete = false;
      t->etag.clear();
      t->last_modified.clear();
    } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      t->saw_location = true;
    } else if (header_value(line, "etag:", t->etag) ||
               header_value(line, "last-modified:", t->last_modified)) {
      // kept for the answer: the validators of a 2xx or a 304
    } else if (line == "\r\n" || line == "\n") {
      bool interim = t->status < 200;
      bool followed_redirect = t->status >= 300 && t->status < 400 && t->saw_location;
      if (!interim && !followed_redirect) {
        t->head_complete = true;
        // An unsuccessful answer's body is never read: the transfer ends with its
        // head (returning less than given makes libcurl stop), so a body that
        // trickles or never ends cannot hold the fetch. Its connection closes.
        if (!t->reads_body() && !t->head && t->status != 304) return 0;
      }
    }
    return size * count;
  }

  // When line is the header `name` (lower case, with its colon), sets value to
  // what follows, without the white space around it.
  static bool header_value(std::string_view line, std::string_view name, std::string& value) {
    if (line.size() < name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) {
      return false;
    }
    line.remove_prefix(name.size());
    constexpr std::string_view kSpace = " \t\r\n";
    std::size_t first = line.find_first_not_of(kSpace);
    value = first == std::string_view::npos
                ? std::string()
                : std::string(line.substr(first, line.find_last_not_of(kSpace) - first + 1));
    return true;
  }

  // Returning less than given makes libcurl fail the transfer: a body beyond the
  // limit ends as a body failure instead of exhausting memory.
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t n = size * count;
    if (!t->reads_body()) return 0;
    if (t->body.size() + n > kMaxBodyBytes) return 0;
    t->body.append(data, n);
    return n;
  }
};

struct HttpClient::Impl {
  HttpClientOptions options;
  CURLM* multi = nullptr;
  std::atomic<std::uint64_t> next_id = 1;
  Mutex mutex;
  std::deque<std::unique_ptr<Transfer>> submitted GUARDED_BY(mutex);
  std::vector<std::uint64_t> cancelled GUARDED_BY(mutex);
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> running;  // transfer thread only
  std::atomic<bool> stopping = false;
  std::thread thread;

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      MutexLock lock(mutex);
      submitted.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi);
  }

  // Asks the transfer thread to remove a transfer submitted earlier; one that has
  // already completed is left alone.
  void cancel(std::uint64_t id) {
    {
      MutexLock lock(mutex);
      cancelled.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  void run() {
    while (!stopping) {
      take_submitted_and_cancelled();
      int still_running = 0;
      curl_multi_perform(multi, &still_running);
      finish_completed();
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // Both lists are taken at once, so a cancellation never arrives before the
  // transfer it names has been started.
  void take_submitted_and_cancelled() {
    std::deque<std::unique_ptr<Transfer>> batch;
    std::vector<std::uint64_t> to_cancel;
    {
      MutexLock lock(mutex);
      batch.swap(submitted);
      to_cancel.swap(cancelled);
    }
    start(batch);
    for (std::uint64_t id : to_cancel) remove(id);
  }

  // A transfer removed before its end closes its connection (libcurl cannot reuse it)
  // and fails as a Request failure.
  void remove(std::uint64_t id) {
    auto node = running.extract(id);
    if (node.empty()) return;
    Transfer& t = *node.mapped();
    curl_multi_remove_handle(multi, t.easy);
    t.complete(std::unexpected(request_failure(t, "request cancelled")));
  }

  void start(std::deque<std::unique_ptr<Transfer>>& batch) {
    for (auto& transfer : batch) {
      if (!configure(*transfer)) {
        fail_request(*transfer);
        continue;
      }
      if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
        fail_request(*transfer);
        continue;
      }
      std::uint64_t id = transfer->id;
      running.emplace(id, std::move(transfer));
    }
  }

  bool configure(Transfer& t) {
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return false;
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_USERAGENT, t.user_agent.c_str());
    if (t.post_body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.post_body->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.post_body->size()));
      // The body goes at once: no "expect: 100-continue" round trip.
      t.headers = curl_slist_append(t.headers, "content-type: text/plain");
      t.headers = curl_slist_append(t.headers, "Expect:");
    } else {
      curl_easy_setopt(e, t.head ? CURLOPT_NOBODY : CURLOPT_HTTPGET, 1L);
    }
    for (const auto& [name, value] : t.extra_headers) {
      t.headers = curl_slist_append(t.headers, (name + ": " + value).c_str());
    }
    if (t.headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSecs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSecs);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSecs);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, set_socket_options);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    return true;
  }

  void finish_completed() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURLcode result = message->data.result;
      CURL* easy = message->easy_handle;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
      curl_multi_remove_handle(multi, easy);
      if (transfer == nullptr) continue;
      auto node = running.extract(transfer->id);
      if (node.empty()) continue;
      Transfer& t = *node.mapped();
      t.complete(outcome(t, result));
    }
  }

  static ClientResult outcome(Transfer& t, CURLcode result) {
    if (result == CURLE_OK || t.head_complete) {
      ClientResponse response{t.status, nullptr};
      if (t.keeps_validators()) {
        response.etag = std::move(t.etag);
        response.last_modified = std::move(t.last_modified);
      }
      if (!t.reads_body()) return response;
      if (result != CURLE_OK) {
        return std::unexpected(
            ClientFailure{ClientFailure::Kind::Body, "error decoding response body"});
      }
      response.body = make_bytes(std::move(t.body));
      return response;
    }
    return std::unexpected(request_failure(t, "error sending request"));
  }

  static ClientFailure request_failure(const Transfer& t, std::string_view kind) {
    return {ClientFailure::Kind::Request, std::string(kind) + " for url (" + t.url + ")"};
  }

  static void fail_request(Transfer& t) {
    t.complete(std::unexpected(request_failure(t, "builder error")));
  }
};

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  static const CURLcode global_init = [] {
    adopt_upper_case_http_proxy();
    return curl_global_init(CURL_GLOBAL_DEFAULT);
  }();
  if (global_init != CURLE_OK) return fail(curl_easy_strerror(global_init));
  auto client = std::make_shared<HttpClient>(options);
  if (client->impl_->multi == nullptr) return fail("failed to initialise the HTTP client");
  return client;
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->multi = curl_multi_init();
  if (impl_->multi == nullptr) return;
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

HttpClient::~HttpClient() {
  shutdown();
}

void HttpClient::shutdown() {
  auto keep_alive = weak_from_this().lock();  // abandoned coroutines may hold the last reference
  impl_->stopping = true;
  if (impl_->multi == nullptr) return;
  curl_multi_wakeup(impl_->multi);
  if (impl_->thread.joinable()) impl_->thread.join();
  auto running = std::move(impl_->running);
  impl_->running.clear();
  for (auto& [id, transfer] : running) curl_multi_remove_handle(impl_->multi, transfer->easy);
  std::deque<std::unique_ptr<Transfer>> submitted;
  {
    MutexLock lock(impl_->mutex);
    submitted.swap(impl_->submitted);
  }
  running.clear();
  submitted.clear();
  if (keep_alive == nullptr) {
    curl_multi_cleanup(impl_->multi);
    impl_->multi = nullptr;
  }
}

asio::awaitable<ClientResult> HttpClient::get(std::string url, std::string user_agent,
                                              ExtraHeaders headers) {
  return request(false, std::move(url), std::move(user_agent), std::nullopt, std::move(headers));
}

asio::awaitable<ClientResult> HttpClient::head(std::string url, std::string user_agent) {
  return request(true, std::move(url), std::move(user_agent), std::nullopt, {});
}

asio::awaitable<ClientResult> HttpClient::post(std::string url, std::string user_agent,
                                               std::string body, ExtraHeaders headers) {
  return request(false, std::move(url), std::move(user_agent), std::move(body), std::move(headers));
}

asio::awaitable<ClientResult> HttpClient::request(bool head, std::string url,
                                                  std::string user_agent,
                                                  std::optional<std::string> post_body,
                                                  ExtraHeaders headers) {
  auto initiate = [impl = impl_.get(), head](auto handler, std::string url, std::string user_agent,
                                             std::optional<std::string> post_body,
                                             ExtraHeaders headers) {
    auto transfer = std::make_unique<Transfer>();
    transfer->id = impl->next_id++;
    // Cancelling removes the transfer: its connection closes and the caller gets a
    // failure at once. The slot is cleared when the handler runs.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([impl, id = transfer->id](asio::cancellation_type) { impl->cancel(id); });
    }
    transfer->url = std::move(url);
    transfer->user_agent = std::move(user_agent);
    transfer->head = head;
    transfer->post_body = std::move(post_body);
    transfer->extra_headers = std::move(headers);
    transfer->complete = resume_at_home(std::move(handler));
    bool usable_headers = std::ranges::all_of(transfer->extra_headers, [](const auto& header) {
      return is_usable_header_value(header.first) && is_usable_header_value(header.second) &&
             !header.first.empty() && header.first.find(':') == std::string::npos;
    });
    if (!is_absolute_url_with_host(transfer->url) ||
        !is_usable_header_value(transfer->user_agent) || !usable_headers) {
      Impl::fail_request(*transfer);
      return;
    }
    impl->submit(std::move(transfer));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(ClientResult)>(
      std::move(initiate), asio::use_awaitable, std::move(url), std::move(user_agent),
      std::move(post_body), std::move(headers));
}

}  // namespace quillmap
