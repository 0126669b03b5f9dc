// The router and the HTTP server over a real loopback connection.
#include "router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "http_server.hpp"
#include "routes.hpp"
#include "support.hpp"

namespace quillmap::test {
namespace {

// Gives each test its own server, run by a background thread while the test sends requests from
// its own. The tile handler and the test share seen_, guarded by mutex_.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    auto routes = std::make_shared<Router>();
    routes->get("/health",
                [](const PathParams&) -> boost::asio::awaitable<Response> { co_return health(); });
    routes->get("/tiles/:layer/:z/:x/:y",
                [this](const PathParams& p) -> boost::asio::awaitable<Response> {
                  {
                    // The lock covers only the push, so it is released before the response is
                    // built.
                    std::lock_guard lock(mutex_);
                    seen_.push_back(p);
                  }
                  Response r = Response::empty(200);
                  r.headers.emplace_back("content-type", "image/png");
                  r.body = make_bytes("tile-bytes");
                  co_return r;
                });
    // Port 0 lets the system choose a free port. It is read here, before the server is moved into
    // the member.
    auto server = HttpServer::bind(ioc_, "127.0.0.1:0");
    port_ = server->port();
    // io_context::run() returns at once when it has no work, so serving begins before the thread
    // is started.
    server->serve(routes);
    server_.emplace(std::move(*server));
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RouterTest() override {
    // Without stop() the join would wait for as long as the server accepts. Both happen here,
    // before any member is destroyed, because the thread still uses them.
    ioc_.stop();
    thread_.join();
  }

  // Returns a copy made under the lock, so the caller can look at it while the server thread goes
  // on.
  std::vector<PathParams> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  boost::asio::io_context ioc_;
  std::optional<HttpServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<PathParams> seen_;
};

TEST_F(RouterTest, HealthAnswersGetAndHead) {
  // The query string takes no part in matching the route.
  HttpResult get = http_request(port_, "GET", "/health?probe=1");
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.headers.count("content-type"), 0u);
  HttpResult head = http_request(port_, "HEAD", "/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
}

TEST_F(RouterTest, UnmatchedPathsAnswer404) {
  // Matching is exact: a trailing slash, a missing or extra segment, other letter case or a
  // doubled slash is a different path.
  for (const char* target : {"/health/", "/", "/tiles", "/tiles/base/1/2", "/tiles/base/1/2/",
                             "/tiles/base/1/2/3/4", "/HEALTH", "//health"}) {
    HttpResult r = http_request(port_, "GET", target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_EQ(r.body, "") << target;
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(RouterTest, OtherMethodsAnswer405WithAllow) {
  // BREW is not a standard method, yet it gets the same 405 as the known ones, since the path does
  // exist.
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "BREW"}) {
    for (const char* target : {"/health", "/tiles/base/1/2/3.png"}) {
      HttpResult r = http_request(port_, method, target);
      EXPECT_EQ(r.status, 405u) << method << " " << target;
      EXPECT_EQ(r.headers["allow"], "GET,HEAD");
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(RouterTest, HeadKeepsStatusAndHeadersWithoutBody) {
  HttpResult r = http_request(port_, "HEAD", "/tiles/base/1/2/3.png");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers["content-type"], "image/png");
  // The length of "tile-bytes", which a GET would send; HEAD reports it without sending the body.
  EXPECT_EQ(r.headers["content-length"], "10");
  EXPECT_EQ(r.body, "");
}

TEST_F(RouterTest, ParametersArePercentDecodedAndMayBeEmptyInTheMiddle) {
  EXPECT_EQ(http_request(port_, "GET", "/tiles/my%20layer/1/2/3.png").status, 200u);
  EXPECT_EQ(http_request(port_, "GET", "/tiles//1/2/3.png").status, 200u);
  // The path is split before it is decoded, so %2F stays inside one parameter as a/b. Decoded
  // first, it would add a segment and end in 404.
  EXPECT_EQ(http_request(port_, "GET", "/tiles/a%2Fb/1/2/3.png?x=1").status, 200u);
  auto params = seen();
  // An assert, because the lines below index into the vector.
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0], (PathParams{"my layer", "1", "2", "3.png"}));
  EXPECT_EQ(params[1], (PathParams{"", "1", "2", "3.png"}));
  EXPECT_EQ(params[2], (PathParams{"a/b", "1", "2", "3.png"}));
}

TEST_F(RouterTest, InvalidUtf8ParameterIsRejectedWithPlainText) {
  // The byte FF does not occur in UTF-8. The message names the route parameter, here z, without
  // repeating its value.
  HttpResult r = http_request(port_, "GET", "/tiles/ok/%FF/2/3.png");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "Invalid URL: Invalid UTF-8 in `z`");
  // With two bad parameters the first one in the path is reported.
  EXPECT_EQ(http_request(port_, "GET", "/tiles/%C0/%FF/2/3").body,
            "Invalid URL: Invalid UTF-8 in `layer`");
  EXPECT_TRUE(seen().empty());
}

// All three requests are written together; the last asks to close, which ends the exchange. The
// 404 in the middle must not end the connection.
TEST_F(RouterTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string replies =
      raw_exchange(port_,
                   "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                   "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                   "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(replies.find("HTTP/1.1 200 OK"), 0u);
  EXPECT_NE(replies.find("HTTP/1.1 404 Not Found"), std::string::npos);
  // Searches from the end: a last 200 that is not at position 0 has to be the answer to the third
  // request.
  EXPECT_NE(replies.rfind("HTTP/1.1 200 OK"), 0u);
}

TEST_F(RouterTest, MalformedRequestsGet400AndTheServerCarriesOn) {
  for (const char* bad : {"GARBAGE\r\n\r\n", "GET /health HTTP/9.9\r\n\r\n",
                          "GET /health HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    std::string reply = raw_exchange(port_, bad);
    EXPECT_EQ(reply.find("HTTP/1.1 400"), 0u) << bad << " -> " << reply;
  }
  // A single header of 64 KiB is over the limit and gets its own status, 431 instead of 400.
  std::string huge = "GET /health HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(raw_exchange(port_, huge).find("HTTP/1.1 431"), 0u);
  // An ordinary request still works after all the bad ones.
  EXPECT_EQ(http_request(port_, "GET", "/health").status, 200u);
}

TEST_F(RouterTest, AbsoluteFormAndHttp10Requests) {
  // A full URL in the request line is routed by its path alone.
  std::string absolute = raw_exchange(
      port_, "GET http://example.org/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(absolute.find("HTTP/1.1 200 OK"), 0u);
  std::string http10 = raw_exchange(port_, "GET /health HTTP/1.0\r\n\r\n");
  // The reply uses the client's version, and HTTP/1.0 needs no Host header.
  EXPECT_EQ(http10.find("HTTP/1.0 200 OK"), 0u);
}

}  // namespace
}  // namespace quillmap::test
