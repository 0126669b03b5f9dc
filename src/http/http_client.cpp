#include "http/http_client.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/curl_multi_driver.hpp"
#include "runtime/completion.hpp"

namespace quillmap {

namespace asio = boost::asio;

namespace {

constexpr long kMaxRedirects = 10;
constexpr long kKeepAliveSecs = 15;
constexpr int kKeepAliveProbes = 3;
constexpr unsigned kTcpUserTimeoutMs = 30000;
constexpr long kIdleConnectionSecs = 90;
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

// The io_context behind a coroutine's executor: its own or a strand's.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  if (auto* plain = executor.target<asio::io_context::executor_type>()) return &plain->context();
  using Strand = asio::strand<asio::io_context::executor_type>;
  if (auto* strand = executor.target<Strand>()) return &strand->get_inner_executor().context();
  return nullptr;
}

int set_socket_options(void*, curl_socket_t fd, curlsocktype) {
  int probes = kKeepAliveProbes;
  unsigned user_timeout = kTcpUserTimeoutMs;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  return CURL_SOCKOPT_OK;
}

}  // namespace

// One request: its easy handle, the answer read so far, and the handler that
// takes the result. Owned by the driver while it runs.
class Transfer final : public CurlTransfer {
 public:
  std::string url;
  std::string user_agent;
  bool head = false;
  std::optional<std::string> post_body;  // a POST with this body; its answer's body is always read
  std::move_only_function<void(ClientResult)> complete;

  ~Transfer() override {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
  }

  CURL* easy() const override { return easy_; }

  void finished(CURLcode result) override { complete(outcome(result)); }
  void cancelled() override { complete(std::unexpected(request_failure("request cancelled"))); }

  // Makes the easy handle; false when libcurl cannot.
  bool configure(const HttpClientOptions& options) {
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return false;
    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
    if (post_body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, post_body->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
      // The body goes at once: no "expect: 100-continue" round trip.
      headers_ = curl_slist_append(headers_, "content-type: text/plain");
      headers_ = curl_slist_append(headers_, "Expect:");
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    } else {
      curl_easy_setopt(e, head ? CURLOPT_NOBODY : CURLOPT_HTTPGET, 1L);
    }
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
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    return true;
  }

  ClientFailure request_failure(std::string_view kind) const {
    return {ClientFailure::Kind::Request, std::string(kind) + " for url (" + url + ")"};
  }

 private:
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  long status_ = 0;  // of the response whose head is being read
  bool saw_location_ = false;
  bool head_complete_ = false;  // the final response's head has arrived
  std::string body_;

  bool is_success() const { return status_ >= 200 && status_ < 300; }
  bool reads_body() const { return is_success() || post_body.has_value(); }

  ClientResult outcome(CURLcode result) {
    if (result == CURLE_OK || head_complete_) {
      if (!reads_body()) return ClientResponse{status_, nullptr};
      if (result != CURLE_OK) {
        return std::unexpected(
            ClientFailure{ClientFailure::Kind::Body, "error decoding response body"});
      }
      return ClientResponse{status_, make_bytes(std::move(body_))};
    }
    return std::unexpected(request_failure("error sending request"));
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      std::size_t space = line.find(' ');
      t->status_ = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
      t->saw_location_ = false;
      t->head_complete_ = false;
    } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      t->saw_location_ = true;
    } else if (line == "\r\n" || line == "\n") {
      bool interim = t->status_ < 200;
      bool followed_redirect = t->status_ >= 300 && t->status_ < 400 && t->saw_location_;
      if (!interim && !followed_redirect) {
        t->head_complete_ = true;
        // An unsuccessful answer's body is never read: the transfer ends with its
        // head (returning less than given makes libcurl stop), so a body that
        // trickles or never ends cannot hold the fetch. Its connection closes.
        if (!t->reads_body() && !t->head) return 0;
      }
    }
    return size * count;
  }

  // Returning less than given makes libcurl fail the transfer: a body beyond the
  // limit ends as a body failure instead of exhausting memory.
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t n = size * count;
    if (!t->reads_body()) return 0;
    if (t->body_.size() + n > kMaxBodyBytes) return 0;
    t->body_.append(data, n);
    return n;
  }
};

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  static const CURLcode global_init = [] {
    adopt_upper_case_http_proxy();
    return curl_global_init(CURL_GLOBAL_DEFAULT);
  }();
  if (global_init != CURLE_OK) return fail(curl_easy_strerror(global_init));
  return std::make_shared<HttpClient>(options);
}

HttpClient::HttpClient(HttpClientOptions options) : options_(options) {}

asio::awaitable<ClientResult> HttpClient::get(std::string url, std::string user_agent) {
  return request(false, std::move(url), std::move(user_agent), std::nullopt);
}

asio::awaitable<ClientResult> HttpClient::head(std::string url, std::string user_agent) {
  return request(true, std::move(url), std::move(user_agent), std::nullopt);
}

asio::awaitable<ClientResult> HttpClient::post(std::string url, std::string user_agent,
                                               std::string body) {
  return request(false, std::move(url), std::move(user_agent), std::move(body));
}

asio::awaitable<ClientResult> HttpClient::request(bool head, std::string url,
                                                  std::string user_agent,
                                                  std::optional<std::string> post_body) {
  auto initiate = [options = options_, head](auto handler, std::string url, std::string user_agent,
                                             std::optional<std::string> post_body) {
    asio::io_context* context = io_context_of(asio::get_associated_executor(handler));
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto transfer = std::make_unique<Transfer>();
    transfer->url = std::move(url);
    transfer->user_agent = std::move(user_agent);
    transfer->head = head;
    transfer->post_body = std::move(post_body);
    transfer->complete = resume_at_home(std::move(handler));
    if (context == nullptr || !is_absolute_url_with_host(transfer->url) ||
        !is_usable_header_value(transfer->user_agent) || !transfer->configure(options)) {
      transfer->complete(std::unexpected(transfer->request_failure("builder error")));
      return;
    }
    CurlMultiDriver& driver = CurlMultiDriver::of(*context);
    const std::uint64_t id = driver.start(std::move(transfer));
    // Cancelling removes the transfer: its connection closes and the caller gets a
    // failure at once. The slot is cleared before the handler runs.
    if (slot.is_connected()) {
      slot.assign([&driver, id](asio::cancellation_type) { driver.cancel(id); });
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(ClientResult)>(
      std::move(initiate), asio::use_awaitable, std::move(url), std::move(user_agent),
      std::move(post_body));
}

}  // namespace quillmap
