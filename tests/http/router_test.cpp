// The router and the HTTP server over a real loopback connection.
#include "http/router.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/http_server.hpp"
#include "runtime/io_threads.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "support/run_coro.hpp"
#include "support/temp_files.hpp"

namespace quillmap::test {
namespace {

// Serves one Router through a real HttpServer, with two threads running the same io_context.
// Handlers can run on either thread, so seen_ is touched only under mutex_. Tests read seen_ to
// learn which parameters reached the tile handler, and an empty list proves that a request was
// turned away before it.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    threads_count_ = 2;
    auto routes = std::make_shared<Router>();
    routes->get("/health", [](const PathParams&, ClientWatch&) -> boost::asio::awaitable<Response> {
      co_return Response::empty(200);
    });
    routes->get("/tiles/:layer/:z/:x/:y",
                [this](const PathParams& p, ClientWatch&) -> boost::asio::awaitable<Response> {
                  {
                    std::lock_guard lock(mutex_);
                    seen_.push_back(p);
                  }
                  Response r = Response::empty(200);
                  r.headers.emplace_back("content-type", "image/png");
                  r.body = make_bytes("tile-bytes");
                  co_return r;
                });
    // Echoes what a POST handler gets: the parameter, the decoded query, the body.
    routes->post("/items/:name/echo",
                 [](const RouteCall& call) -> boost::asio::awaitable<Response> {
                   // The bars and semicolons keep empty parts visible: a key without a value
                   // prints as `flag=;` and a value without a key as `=empty;`.
                   std::string text = call.params[0] + "|";
                   for (const auto& [key, value] : query_parameters(call.query))
                     text += key + "=" + value + ";";
                   text += '|';
                   text.append(call.body);
                   Response r = Response::empty(200);
                   r.body = make_bytes(std::move(text));
                   co_return r;
                 });
    // A GET route that reads its query, beside a POST route on the same path.
    routes->get_with_query(
        "/items/:name", [](const RouteCall& call) -> boost::asio::awaitable<Response> {
          Response r = Response::empty(200);
          // Puts the query out as it arrived, without decoding, unlike the echo route above.
          r.body = make_bytes("get " + call.params[0] + "?" + std::string(call.query));
          co_return r;
        });
    routes->post("/items/:name", [](const RouteCall& call) -> boost::asio::awaitable<Response> {
      Response r = Response::empty(200);
      r.body = make_bytes("post " + call.params[0] + " " + std::string(call.body));
      co_return r;
    });
    // A handler that throws while it watches its client.
    routes->get("/throw",
                [](const PathParams&, ClientWatch& client) -> boost::asio::awaitable<Response> {
                  // The watch starts before the handler suspends, so its read is pending when the
                  // exception unwinds the frame.
                  ClientWatch::Scope watching(client);
                  // Suspends once, so that the exception leaves a coroutine resumed by the context
                  // and not one still in its first run.
                  co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                             boost::asio::use_awaitable);
                  throw std::runtime_error("handler failed");
                });
    HttpServerOptions options;
    // Both limits are short because several tests wait for the server to close the connection. A
    // request on a kept-alive connection without `Connection: close` costs at least this long.
    options.idle_timeout = std::chrono::milliseconds(400);
    options.request_timeout = std::chrono::milliseconds(400);
    auto server = HttpServer::bind(ioc_, "127.0.0.1:0", options);
    // Port 0 lets the system choose, so the number is known only after the bind.
    port_ = server->port();
    server->serve(routes);
    server_.emplace(std::move(*server));
    // The threads start last, when the routes, the port and the server are in place, so no handler
    // runs against a half-built fixture.
    for (int i = 0; i < threads_count_; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~RouterTest() override {
    // The listener and idle connections would keep run() going, so the context is stopped first.
    // The join must follow, because destroying a joinable std::thread ends the program.
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  std::vector<PathParams> seen() {
    // Returns a copy made under the lock, since a handler on another thread may be appending.
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Declared before server_ and therefore destroyed after it: the server's sockets need a living
  // context when they close.
  boost::asio::io_context ioc_;
  std::optional<HttpServer> server_;
  int threads_count_ = 0;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<PathParams> seen_;
};

// The connection's frame unwinds with the watch's read in flight; the read's end
// must find nothing freed (the sanitizer builds check it).
TEST_F(RouterTest, HandlerThrowingWhileItWatchesItsClientClosesTheConnection) {
  // Has to exist before the first request, or the early failures would be missing from the count.
  LogCapture logs("http_server=error");
  for (int i = 0; i < 20; ++i) {
    // The client gets no bytes at all, not a 500: the exception ends the connection itself.
    EXPECT_EQ(raw_exchange(port_, "GET /throw HTTP/1.1\r\nhost: x\r\n\r\n"), "");
  }
  EXPECT_EQ(http_request(port_, "GET", "/health").status, 200u);
  // The client can see the close before the server has written its log line, so this polls for up
  // to 2 s, 100 times 20 ms.
  for (int i = 0; i < 100 && logs.matching({"handler failed"}).size() < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(logs.matching({"connection failed: handler failed"}).size(), 20u);
}

TEST_F(RouterTest, HealthAnswersGetAndHead) {
  // The query is cut off before the path is matched.
  HttpResult get = http_request(port_, "GET", "/health?probe=1");
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.headers.count("content-type"), 0u);
  HttpResult head = http_request(port_, "HEAD", "/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
}

TEST_F(RouterTest, UnmatchedPathsAnswer404) {
  // Paths match segment by segment and exactly: case counts, and a trailing slash is one more,
  // empty segment. "/tiles/base/1/2/" has the right number of segments but still fails, because
  // the last parameter may not be empty.
  for (const char* target : {"/health/", "/", "/tiles", "/tiles/base/1/2", "/tiles/base/1/2/",
                             "/tiles/base/1/2/3/4", "/HEALTH", "//health"}) {
    HttpResult r = http_request(port_, "GET", target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_EQ(r.body, "") << target;
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(RouterTest, OtherMethodsAnswer405WithAllow) {
  // BREW is no registered method, yet it is a valid token and gets the same 405 as the others, not
  // a 400.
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

TEST_F(RouterTest, PostRoutesGetQueryAndBodyAndAnswerOtherMethods405) {
  // The query is split first and decoded afterwards, so `x+y%26z` yields "x y&z" instead of
  // breaking at the encoded ampersand. The empty piece between the two ampersands is skipped.
  HttpResult r = http_request_with_body(
      port_, "POST", "/items/a%20b/echo?bbox=1,2,3,4&note=x+y%26z&flag&&=empty", "3/4/5\n");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "a b|bbox=1,2,3,4;note=x y&z;flag=;=empty;|3/4/5\n");
  // HEAD is refused too: it is answered only where a GET route exists.
  for (const char* method : {"GET", "HEAD", "PUT"}) {
    HttpResult other = http_request(port_, method, "/items/a/echo");
    EXPECT_EQ(other.status, 405u) << method;
    EXPECT_EQ(other.headers["allow"], "POST") << method;
  }
}

TEST_F(RouterTest, GetRoutesWithAQueryAnswerGetAndHeadBesidePostOnOnePath) {
  // Both routes share one pattern, so the method picks the handler. The GET route serves HEAD as
  // well, and a method with neither gets 405, not 404.
  HttpResult got = http_request(port_, "GET", "/items/a?after=3/4/5&limit=2");
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, "get a?after=3/4/5&limit=2");
  HttpResult head = http_request(port_, "HEAD", "/items/a?x=1");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(http_request_with_body(port_, "POST", "/items/a", "png").body, "post a png");
  HttpResult put = http_request(port_, "PUT", "/items/a");
  EXPECT_EQ(put.status, 405u);
}

TEST_F(RouterTest, HeadKeepsStatusAndHeadersWithoutBody) {
  HttpResult r = http_request(port_, "HEAD", "/tiles/base/1/2/3.png");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers["content-type"], "image/png");
  // The length of "tile-bytes", which the GET handler produced; HEAD drops the bytes but still
  // announces their number.
  EXPECT_EQ(r.headers["content-length"], "10");
  EXPECT_EQ(r.body, "");
}

TEST_F(RouterTest, ParametersArePercentDecodedAndMayBeEmptyInTheMiddle) {
  EXPECT_EQ(http_request(port_, "GET", "/tiles/my%20layer/1/2/3.png").status, 200u);
  // An empty segment in the middle matches and arrives as an empty string, so handlers must be
  // ready for an empty layer.
  EXPECT_EQ(http_request(port_, "GET", "/tiles//1/2/3.png").status, 200u);
  // The path is split at its slashes before decoding, so %2F stays within one parameter and
  // arrives as "a/b".
  EXPECT_EQ(http_request(port_, "GET", "/tiles/a%2Fb/1/2/3.png?x=1").status, 200u);
  auto params = seen();
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0], (PathParams{"my layer", "1", "2", "3.png"}));
  EXPECT_EQ(params[1], (PathParams{"", "1", "2", "3.png"}));
  EXPECT_EQ(params[2], (PathParams{"a/b", "1", "2", "3.png"}));
}

TEST_F(RouterTest, InvalidUtf8ParameterIsRejectedWithPlainText) {
  // The byte FF occurs in no UTF-8 text. The message names the parameter as the route pattern
  // spells it.
  HttpResult r = http_request(port_, "GET", "/tiles/ok/%FF/2/3.png");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "Invalid URL: Invalid UTF-8 in `z`");
  // With two bad parameters the leftmost one is reported.
  EXPECT_EQ(http_request(port_, "GET", "/tiles/%C0/%FF/2/3").body,
            "Invalid URL: Invalid UTF-8 in `layer`");
  EXPECT_TRUE(seen().empty());
}

TEST_F(RouterTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  // The three requests go out in one write. The last one asks for the close, so the exchange ends
  // without waiting for the idle time-out.
  std::string replies =
      raw_exchange(port_,
                   "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                   "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                   "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(replies.find("HTTP/1.1 200 OK"), 0u);
  EXPECT_NE(replies.find("HTTP/1.1 404 Not Found"), std::string::npos);
  // Searching from the end finds the last 200; a position other than 0 means that the third
  // request was answered too.
  EXPECT_NE(replies.rfind("HTTP/1.1 200 OK"), 0u);
}

TEST_F(RouterTest, MalformedRequestsGet400AndTheServerCarriesOn) {
  for (const char* bad : {"GARBAGE\r\n\r\n", "GET /health HTTP/9.9\r\n\r\n",
                          "GET /health HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    std::string reply = raw_exchange(port_, bad);
    EXPECT_EQ(reply.find("HTTP/1.1 400"), 0u) << bad << " -> " << reply;
  }
  // A head that is well formed but too large has its own status, 431, apart from the 400 for
  // syntax errors.
  std::string huge = "GET /health HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(raw_exchange(port_, huge).find("HTTP/1.1 431"), 0u);
  EXPECT_EQ(http_request(port_, "GET", "/health").status, 200u);
}

TEST_F(RouterTest, AbsoluteFormAndHttp10Requests) {
  // The route is chosen by the path alone; the host inside the absolute URL plays no part and need
  // not agree with the Host header.
  std::string absolute = raw_exchange(
      port_, "GET http://example.org/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(absolute.find("HTTP/1.1 200 OK"), 0u);
  // Without keep-alive an HTTP/1.0 connection closes after its answer, and the status line repeats
  // the client's version.
  std::string http10 = raw_exchange(port_, "GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(http10.find("HTTP/1.0 200 OK"), 0u);
}

TEST_F(RouterTest, IncompleteRequestHeadIsClosedAfterTheRequestTimeout) {
  auto start = std::chrono::steady_clock::now();
  std::string reply = raw_exchange(port_, "GET /health HTTP/1.1\r\nHost: x\r\n");  // no blank line
  EXPECT_EQ(reply, "");
  // Ten times the 400 ms request time-out, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  auto silent_start = std::chrono::steady_clock::now();
  EXPECT_EQ(raw_exchange(port_, ""), "");  // connects and sends nothing
  EXPECT_LT(std::chrono::steady_clock::now() - silent_start, std::chrono::seconds(4));
}

TEST_F(RouterTest, RequestHeadSentByteByByteIsAnsweredWithinTheRequestTimeout) {
  // The head is 52 bytes long, so one byte per millisecond fits well within the 400 ms. The limit
  // covers the whole head and is not renewed by each byte: gaps of 50 ms are short by themselves,
  // yet the slow sender below is cut off.
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const auto timeout = std::chrono::seconds(5);
  EXPECT_EQ(
      raw_exchange(port_, request, timeout, std::chrono::milliseconds(1)).find("HTTP/1.1 200 OK"),
      0u);
  // The same head at one byte per 50 ms needs 2.5 s, past the 400 ms request time-out.
  EXPECT_EQ(raw_exchange(port_, request, timeout, std::chrono::milliseconds(50)), "");
  EXPECT_EQ(http_request(port_, "GET", "/health").status, 200u);
}

TEST_F(RouterTest, IdleKeepAliveConnectionIsClosed) {
  auto start = std::chrono::steady_clock::now();
  // The request does not ask for a close, so the exchange returns only once the server has dropped
  // the idle connection.
  std::string reply = raw_exchange(port_, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.find("HTTP/1.1 200 OK"), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// Thousands of keep-alive connections at once, each served, then every
// descriptor freed when the clients go.
TEST(HttpServerLoad, ThousandsOfConnectionsAreHeldServedAndReleased) {
  boost::asio::io_context ioc;
  auto server = HttpServer::bind(ioc, "127.0.0.1:0");  // default time-outs: nothing closes early
  ASSERT_TRUE(server);
  auto routes = std::make_shared<Router>();
  routes->get("/health", [](const PathParams&, ClientWatch&) -> boost::asio::awaitable<Response> {
    co_return Response::empty(200);
  });
  server->serve(routes);
  const std::uint16_t port = server->port();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Raises the soft limit to the hard one, which a process may do without privileges. The change
  // holds for the whole process and is not undone.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // Client and server share this process, so a connection takes two descriptors, and 300 are left
  // for everything else. A hard limit of 4096 gives (4096 - 300) / 2 = 1898 connections; from
  // 20300 upwards the cap of 10000 applies.
  const int connections = static_cast<int>(std::min<rlim_t>(10000, (limit.rlim_cur - 300) / 2));
  // Measured with the server already listening, so that its own descriptors are part of the
  // baseline.
  const int before = open_descriptors();

  std::vector<int> sockets;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Every connection is opened and written to before the first answer is read, so they are all
  // open at the same time.
  for (int i = 0; i < connections; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << i;
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    sockets.push_back(fd);
  }
  int answered = 0;
  for (int fd : sockets) {
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200 OK"))
      ++answered;
  }
  EXPECT_EQ(answered, connections);
  EXPECT_GE(open_descriptors(),
            before + 2 * connections);  // both ends of every connection are open
  for (int fd : sockets) ::close(fd);

  // The server notices the closed clients on its own threads, some time after close() returns, so
  // the count is polled. Two descriptors of slack are allowed.
  eventually([&] { return open_descriptors() <= before + 2; });
  EXPECT_LE(open_descriptors(), before + 2);
  EXPECT_EQ(http_request(port, "GET", "/health").status, 200u);
  // The server is still listening, so run() would not return by itself and the joins would hang.
  ioc.stop();
  for (auto& t : threads) t.join();
}

// answer_request_bytes parses as a connection does; the fuzz target relies on it.
// The response head is written by hand; these are the bytes clients have always
// received. The server runs on IoThreads, as the service does.
TEST(HttpServerThreads, ResponsesAreByteExactOnEveryContext) {
  auto routes = std::make_shared<Router>();
  routes->get("/health", [](const PathParams&, ClientWatch&) -> boost::asio::awaitable<Response> {
    co_return Response::empty(200);
  });
  routes->get(
      "/tiles/:layer/:z/:x/:y",
      [](const PathParams& p, ClientWatch&) -> boost::asio::awaitable<Response> {
        // Lets a single route produce a rejection as well: `x` in the place of the zoom level
        // leads to the 400 in the table.
        if (p[1] == "x") co_return path_rejection("Cannot parse");
        Response r;
        r.headers = {{"content-type", "image/png"}, {"cache-control", "public, max-age=86400"}};
        r.body = make_bytes("PNGDATA");
        co_return r;
      });
  // Unlike the fixture, where two threads share one context, this setup has several contexts. The
  // listener sits on the first, while connections are handed out over all the executors given to
  // serve.
  IoThreads threads(2);
  auto server = HttpServer::bind(threads.context(0), "127.0.0.1:0");
  ASSERT_TRUE(server);
  server->serve(routes, threads.executors());
  std::thread runner([&] { threads.run(); });

  // Headers set by the handler come first, in its order and spelling; the server appends its own
  // after them. The 7 is the length of "PNGDATA" and is the same for HEAD.
  const std::string tile_head =
      "content-type: image/png\r\ncache-control: public, max-age=86400\r\nContent-Length: 7\r\n";
  // A Connection header appears only where the outcome differs from the default of the version:
  // `close` under 1.1, `keep-alive` under 1.0. The garbage line has no version to repeat, so it is
  // answered as 1.1 and closed.
  const std::pair<std::string, std::string> cases[] = {
      {"GET /tiles/a/1/0/0.png HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + tile_head + "Connection: close\r\n\r\nPNGDATA"},
      {"HEAD /tiles/a/1/0/0.png HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + tile_head + "Connection: close\r\n\r\n"},
      {"GET /tiles/a/1/0/0.png HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + tile_head + "\r\nPNGDATA"},
      {"GET /nope HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"POST /health HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.0 405 Method Not Allowed\r\nallow: GET,HEAD\r\nContent-Length: 0\r\n\r\n"},
      {"GET /tiles/a/x/0/0 HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: "
       "25\r\n\r\nInvalid URL: Cannot parse"},
      {"GARBAGE\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      // Kept alive, two requests in one write: both answers, in order.
      {"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /health HTTP/1.1\r\nConnection: "
       "close\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (int round = 0; round < 2; ++round) {  // connections alternate between the contexts
    for (const auto& [request, expected] : cases) {
      EXPECT_EQ(raw_exchange(server->port(), request), expected) << request;
    }
  }
  // Without the stop, run() would go on serving and the join would never return.
  threads.stop();
  runner.join();
}

TEST(AnswerRequestBytes, RejectsCompletesOrWaitsAsTheServerWould) {
  auto routes = std::make_shared<Router>();
  routes->get("/health", [](const PathParams&, ClientWatch&) -> boost::asio::awaitable<Response> {
    co_return Response::empty(200);
  });
  struct Case {
    std::string bytes;
    std::optional<unsigned> status;  // nothing: more bytes needed
  };
  // A request is judged only when it is complete, so the POST with 3 of its 10 body bytes waits
  // even though its method would be refused. Limits act earlier: a declared length of 2000000
  // gives 413 before any body byte has come. A missing Host header is accepted, even in HTTP/1.1.
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"GET http://h/health HTTP/1.0\r\n\r\n", 200},
      {"DELETE /health HTTP/1.1\r\n\r\n", 405},
      {"GET /other HTTP/1.1\r\n\r\n", 404},
      {"GET /health HTTP/1.1\r\nHost: x\r\n", std::nullopt},
      {"POST /health HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", std::nullopt},
      {"", std::nullopt},
      {"GARBAGE\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"POST /health HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    auto answer = run_coro(answer_request_bytes(*routes, c.bytes));
    // Stops the test on a mismatch, so the expected status below is dereferenced only when both
    // sides hold a value.
    ASSERT_EQ(answer.has_value(), c.status.has_value()) << c.bytes.substr(0, 60);
    if (answer) {
      EXPECT_EQ(answer->status, *c.status) << c.bytes.substr(0, 60);
    }
  }
}

}  // namespace
}  // namespace quillmap::test
