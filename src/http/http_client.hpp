// The one HTTP client of the process, on libcurl's multi interface: HTTP/1.1 over
// TCP or TLS (system certificate store), redirects followed up to 10, proxies
// from the environment chosen for every hop (the first create() copies an
// upper-case HTTP_PROXY to http_proxy when that is unset, for libcurl to read
// it), pooled keep-alive connections, "accept: */*", no
// compression and no user-agent of its own. A dedicated thread drives all
// transfers; get() and head() suspend the calling coroutine without holding its
// thread.
//
// Thread-safe. Shut it down (or destroy it) after the io_context threads have
// stopped and before the io_context itself.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace quillmap {

// Request headers as (name, value) pairs.
using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  // From the start of a request until its body has been read completely.
  std::chrono::milliseconds total_timeout = std::chrono::seconds(30);
};

struct ClientResponse {
  long status = 0;
  Bytes body;  // the whole body of a 2xx answer or of any answer to a POST; else empty
  // The final answer's ETag and Last-Modified as sent (without the surrounding
  // white space), for a 2xx or a 304; empty when absent or for any other status.
  std::string etag = {};
  std::string last_modified = {};
};

struct ClientFailure {
  enum class Kind {
    Request,  // no response head: bad URL or header, DNS, connect, TLS, time-out
    Body,     // the head of a 2xx answer arrived, reading its body failed
  };
  Kind kind;
  std::string description;  // one line, e.g. "error sending request for url (...)"
};

using ClientResult = std::expected<ClientResponse, ClientFailure>;

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Errors: libcurl's description when it cannot be initialised.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});

  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One GET of url carrying "user-agent: {user_agent}". The URL must be absolute
  // with a host and the user agent free of control characters, else the result is
  // a Request failure "builder error for url ({url})" and nothing is sent.
  // Cancelling the awaiting coroutine (its cancellation slot) removes the
  // transfer and closes its connection; the result is then a Request failure.
  // The body of an answer other than 2xx is not read: the transfer ends with
  // the answer's head (a 304, which has none, keeps its connection). A 304 is
  // handed over as any status is; conditional headers ("if-none-match") go as
  // extra headers.
  // Extra headers go as given, after the client's own; a name or value with a
  // control character is a Request failure like a bad user agent.
  boost::asio::awaitable<ClientResult> get(std::string url, std::string user_agent,
                                           ExtraHeaders headers = {});

  // The same as get() with a HEAD request: the answer's status, an empty body.
  boost::asio::awaitable<ClientResult> head(std::string url, std::string user_agent);

  // One POST of body ("content-type: text/plain") to url; a 301, 302 or 303
  // redirect is followed with a GET, a 307 or 308 with the POST. The answer's
  // body is read whatever its status.
  boost::asio::awaitable<ClientResult> post(std::string url, std::string user_agent,
                                            std::string body, ExtraHeaders headers = {});

  // Stops the transfer thread and abandons the requests in flight: their awaiting
  // coroutines are destroyed without being resumed. Call it after the io_context
  // threads have stopped and before the io_context is destroyed; get() must not
  // be called afterwards. The destructor calls it.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;

  boost::asio::awaitable<ClientResult> request(bool head, std::string url, std::string user_agent,
                                               std::optional<std::string> post_body,
                                               ExtraHeaders headers);
};

}  // namespace quillmap
