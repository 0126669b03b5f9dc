/*
 * Runs HttpClient against a fake upstream whose answers are scripted per path, then checks both
 * what the caller gets and what the upstream recorded. An answer of any status, 404 and 500
 * included, comes back as a value; only a transfer that could not be built, sent or read to its
 * end is an error, with a kind and a description. Most tests drive the client's coroutine to its
 * end before looking at anything. The cancellation test runs its own io_context instead, and the
 * proxy test starts the whole service, because the proxy setting comes from the environment of a
 * process.
 */
#include "http/http_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/fake_upstream.hpp"
#include "support/loopback_http.hpp"
#include "support/run_coro.hpp"
#include "support/service_process.hpp"
#include "support/temp_files.hpp"

namespace quillmap {
namespace {

using test::Answer;

// Blocks until the coroutine has finished, so a test can read the result and the recorded requests
// straight after the call.
ClientResult get(HttpClient& client, std::string url, std::string ua = "ua-test/1") {
  return test::run_coro(client.get(std::move(url), std::move(ua)));
}

TEST(HttpClient, SendsUserAgentAndAcceptOnly) {
  test::FakeUpstream upstream;
  upstream.script("/t", {Answer::ok("body")});
  auto client = *HttpClient::create();
  auto result = get(*client, upstream.url("/t"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(*result->body, "body");
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers["user-agent"], "ua-test/1");
  EXPECT_EQ(requests[0].headers["accept"], "*/*");
  // Without this header the upstream is not invited to compress, so the body can be compared as it
  // was sent.
  EXPECT_EQ(requests[0].headers.count("accept-encoding"), 0u);
  EXPECT_EQ(requests[0].headers.size(), 3u);  // host, user-agent, accept
}

// The validators come from the final answer of a 2xx or a 304 only; a 304 is a
// status like any other, with an empty body, and its connection stays open.
TEST(HttpClient, GivesTheValidatorsOfA2xxAndA304) {
  const std::string etag = "W/\"5f3a-1b2\"";
  const std::string date = "Mon, 04 Jan 2027 10:00:00 GMT";
  test::FakeUpstream upstream;
  upstream.script("/t", {Answer::validated("tile", etag, date)});
  // The 404 carries both validators, so the empty strings expected further down show that the
  // client drops them, not that they were absent.
  Answer missing = Answer::status_only(404);
  missing.headers = {{"etag", "\"gone\""}, {"last-modified", date}};
  upstream.script("/missing", {missing});
  Answer spaced = Answer::ok("x");
  // The name is in mixed case and the value is padded: the lookup must ignore case, and trimming
  // must take the outer blanks but keep the one inside the quotes.
  spaced.headers = {{"ETag", "  \"a b\"  "}};
  upstream.script("/spaced", {spaced});
  auto client = *HttpClient::create();

  ClientResult whole = get(*client, upstream.url("/t"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(*whole->body, "tile");
  EXPECT_EQ(whole->etag, etag);
  EXPECT_EQ(whole->last_modified, date);

  // The same scripted answer turns into a 304 once the request repeats its tag, so nothing has to
  // be scripted again here.
  ExtraHeaders conditional = {{"if-none-match", etag}};
  ClientResult current =
      test::run_coro(client->get(upstream.url("/t"), "ua-test/1", std::move(conditional)));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->status, 304);
  EXPECT_TRUE(current->body == nullptr || current->body->empty());
  EXPECT_EQ(current->etag, etag);
  EXPECT_EQ(current->last_modified, date);
  EXPECT_EQ(upstream.requests().back().headers["if-none-match"], etag);

  ClientResult not_found = get(*client, upstream.url("/missing"));
  ASSERT_TRUE(not_found);
  EXPECT_EQ(not_found->status, 404);
  EXPECT_EQ(not_found->etag, "");
  EXPECT_EQ(not_found->last_modified, "");

  // Coming after the 404, this request has to open the second of the two connections counted
  // below.
  ClientResult trimmed = get(*client, upstream.url("/spaced"));
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->etag, "\"a b\"");
  EXPECT_EQ(trimmed->last_modified, "");

  // The 200, the 304 and the 404 on one connection (a 304 has no body to skip);
  // the 404 closes it, its body unread.
  EXPECT_EQ(upstream.accepted_connections(), 2);
}

TEST(HttpClient, HeadAsksWithHeadAndReturnsTheStatus) {
  test::FakeUpstream upstream;
  upstream.script("/t", {Answer::status_only(200)});
  auto client = *HttpClient::create();
  auto found = test::run_coro(client->head(upstream.url("/t"), "ua-test/1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  // Nothing is scripted for this path and the upstream answers 404, which HEAD hands back as a
  // status and not as a failure.
  auto missing = test::run_coro(client->head(upstream.url("/missing"), "ua-test/1"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].headers["user-agent"], "ua-test/1");
}

TEST(HttpClient, FollowsRedirectsUpToTen) {
  test::FakeUpstream upstream;
  // Each path /rN redirects to /rN+1, so the chain by itself would run past the limit.
  for (int i = 0; i < 12; ++i) {
    Answer hop = Answer::status_only(302);
    hop.headers = {{"location", "/r" + std::to_string(i + 1)}};
    upstream.script("/r" + std::to_string(i), {hop});
  }
  // Takes the place of the redirect that the loop gave /r10. From /r0 the client follows exactly
  // ten redirects, /r1 to /r10, and sends eleven requests.
  upstream.script("/r10", {Answer::ok("after ten")});
  auto client = *HttpClient::create();
  auto ten = get(*client, upstream.url("/r0"));
  ASSERT_TRUE(ten);
  EXPECT_EQ(*ten->body, "after ten");

  Answer loop = Answer::status_only(301);
  loop.headers = {{"location", "/loop"}};
  upstream.script("/loop", {loop});
  auto eleven = get(*client, upstream.url("/loop"));
  ASSERT_FALSE(eleven) << eleven->status;
  // The first request and ten followed redirects make 11; the redirect in the eleventh answer is
  // not followed and becomes the error.
  EXPECT_EQ(upstream.count("/loop"), 11u);
  EXPECT_EQ(eleven.error().kind, ClientFailure::Kind::Request);
}

TEST(HttpClient, TimeOutEndsAHangingRequest) {
  test::FakeUpstream upstream;
  upstream.script("/hang", {Answer::of(Answer::Kind::Hang)});
  auto client = *HttpClient::create({std::chrono::milliseconds(300)});
  auto result = get(*client, upstream.url("/hang"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientFailure::Kind::Request);
  // The description names the URL but not the time-out, so a caller cannot tell from this text
  // that time ran out.
  EXPECT_EQ(result.error().description,
            "error sending request for url (" + upstream.url("/hang") + ")");
}

TEST(HttpClient, BodyCutShortIsABodyFailure) {
  test::FakeUpstream upstream;
  upstream.script("/cut", {Answer::of(Answer::Kind::CutMidBody)});
  auto client = *HttpClient::create();
  auto result = get(*client, upstream.url("/cut"));
  ASSERT_FALSE(result);
  // The head has already arrived when the connection breaks, which makes this a Body failure and
  // not a Request failure; its description carries no URL.
  EXPECT_EQ(result.error().kind, ClientFailure::Kind::Body);
  EXPECT_EQ(result.error().description, "error decoding response body");
}

TEST(HttpClient, OversizedBodyIsABodyFailure) {
  test::FakeUpstream upstream;
  // 65 MiB, or 68,157,440 bytes, sent in full: the size alone makes the client give up, and it
  // reports that with the same kind as a body cut short.
  upstream.script("/huge", {Answer::ok(std::string(65 * 1024 * 1024, 'h'))});
  auto client = *HttpClient::create();
  auto result = get(*client, upstream.url("/huge"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientFailure::Kind::Body);
}

TEST(HttpClient, UnusableUrlsAndHeadersAreBuilderErrors) {
  auto client = *HttpClient::create();
  // Only an absolute http or https URL with a host is usable. The file scheme needs its own
  // refusal, since libcurl itself is able to read local files.
  for (const char* url : {"not a url", "/relative/path", "http://", "file:///etc/passwd"}) {
    auto result = get(*client, url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().description, std::string("builder error for url (") + url + ")");
  }
  // A line break inside the user agent would end the header and start another one, so the request
  // is refused as a whole. The description still names the URL, not the header at fault.
  auto bad_ua = get(*client, "http://127.0.0.1:1/", "bad\r\nX-Injected: 1");
  ASSERT_FALSE(bad_ua);
  EXPECT_EQ(bad_ua.error().description, "builder error for url (http://127.0.0.1:1/)");
}

TEST(HttpClient, NonSuccessBodiesAreNotKept) {
  test::FakeUpstream upstream;
  Answer error = Answer::status_only(500);
  error.body = std::string(100000, 'e');
  upstream.script("/e", {error});
  auto client = *HttpClient::create();
  auto result = get(*client, upstream.url("/e"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 500);
  // The pointer is null, not a pointer to an empty string, so callers must look at the status or
  // the pointer before they dereference it.
  EXPECT_EQ(result->body, nullptr);
}

// The head says what is needed; a body that trickles (or never ends) must not
// hold the fetch until the time-out.
TEST(HttpClient, UnsuccessfulAnswerEndsWithItsHead) {
  test::FakeUpstream upstream;
  for (unsigned status : {429u, 503u, 404u}) {
    Answer trickle = Answer::of(Answer::Kind::Drip);
    trickle.status = status;
    trickle.body = std::string(2000, 'b');  // 100 s at one byte every 50 ms
    upstream.script(fmt::format("/{}", status), {trickle});
  }
  const auto timeout = std::chrono::seconds(30);
  auto client = *HttpClient::create({timeout});
  for (long status : {429, 503, 404}) {
    auto start = std::chrono::steady_clock::now();
    auto result = get(*client, upstream.url(fmt::format("/{}", status)));
    ASSERT_TRUE(result) << status;
    EXPECT_EQ(result->status, status);
    EXPECT_EQ(result->body, nullptr);
    // Reading the body would last until the 30 s time-out, because the trickle needs 100 s. Ending
    // within 15 s therefore shows that the client stopped at the head.
    EXPECT_LT(std::chrono::steady_clock::now() - start, timeout / 2) << status << ": body read";
  }
}

// The descriptors of this process that are not the upstream's: a hanging answer
// keeps the upstream's end open after the client has closed its own.
int client_descriptors(const test::FakeUpstream& upstream) {
  // The result also counts descriptors that have nothing to do with the client, so only the
  // difference between two calls means anything.
  return test::open_descriptors() - upstream.open_connections();
}

// The hanging request goes out on the connection kept from the first one; the
// cancellation closes it instead of waiting for the answer.
TEST(HttpClient, CancellingTheAwaitingCoroutineEndsTheTransferAtOnce) {
  test::FakeUpstream upstream;
  upstream.script("/t", {Answer::ok("tile")});
  upstream.script("/hang", {Answer::of(Answer::Kind::Hang)});
  auto client = *HttpClient::create();
  boost::asio::io_context ioc;
  int before = 0;
  // The coroutine reaches its captures through this closure, so the closure needs a name that
  // lives until run() returns; a temporary would be gone at the first resumption.
  auto warm_then_hang = [&]() -> boost::asio::awaitable<ClientResult> {
    EXPECT_TRUE(co_await client->get(upstream.url("/t"), "ua"));
    // Taken while the first connection is idle but still open, so that the count includes it.
    before = client_descriptors(upstream);
    co_return co_await client->get(upstream.url("/hang"), "ua");
  };
  boost::asio::cancellation_signal cancel;
  // Stays empty until the completion handler runs, which tells a coroutine that never finished
  // from one that finished with an error.
  std::optional<ClientResult> result;
  boost::asio::co_spawn(
      ioc, warm_then_hang(),
      boost::asio::bind_cancellation_slot(cancel.slot(),
                                          [&](std::exception_ptr, ClientResult r) { result = r; }));
  // Cancelled once the upstream holds the hanging request, however long the
  // warm-up took.
  auto work = boost::asio::make_work_guard(ioc);
  // Waiting for the upstream blocks, so it needs a thread of its own; on the thread that runs ioc
  // it would stall the very requests it waits for.
  std::jthread canceller([&] {
    upstream.wait_for_requests(2);  // "/t", then "/hang"
    // A cancellation signal is not thread-safe, so the emit is posted to the context that runs the
    // coroutine instead of being called from this thread.
    boost::asio::post(ioc, [&] {
      // A spawned coroutine reacts only to terminal cancellation unless it changes its
      // cancellation state; a weaker type would be filtered out and the request would go on
      // hanging.
      cancel.emit(boost::asio::cancellation_type::terminal);
      // Until this reset the guard keeps run() from returning; afterwards run() ends as soon as
      // the cancelled coroutine has completed.
      work.reset();
    });
  });
  ioc.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().description,
            "request cancelled for url (" + upstream.url("/hang") + ")");
  // A cancelled request is not sent a second time.
  EXPECT_EQ(upstream.count("/hang"), 1u);
  // The hanging request reused the connection counted in `before`, so closing it must leave at
  // least one descriptor fewer.
  EXPECT_LT(client_descriptors(upstream), before);
}

// libcurl picks the proxy per hop from the environment; an upper-case HTTP_PROXY
// serves http hops only, so the https hop of a redirect goes direct (here it
// fails: the target speaks plain HTTP), never through the proxy with CONNECT.
TEST(HttpClient, UpperCaseHttpProxyServesOnlyHttpHops) {
  test::TempDir dir;
  test::FakeUpstream proxy;
  test::FakeUpstream tls_target;
  Answer to_https = Answer::status_only(302);
  // Swaps the four letters of "http" for "https" and keeps the host and port, so the redirect
  // leads to a TLS hop on a plain HTTP port.
  to_https.headers = {{"location", tls_target.url("/5/1/1.png").replace(0, 4, "https")}};
  // A proxy receives the absolute URL as the request target, hence the full URL as key. Names
  // under .invalid never resolve, so the first hop can succeed only through the proxy.
  proxy.script("http://tiles.invalid/5/1/1.png", {to_https});
  const std::uint16_t port = test::free_port();
  test::write_file(dir.path() / "config.toml",
                   test::make_config("127.0.0.1:" + std::to_string(port), dir.path() / "cache",
                                     {{"base", "http://tiles.invalid/{z}/{x}/{y}.png", {}}}));
  // The variable is set for the child process alone, which leaves the other tests in this process
  // without a proxy.
  test::ServiceProcess service({}, dir.path(), {{"HTTP_PROXY", proxy.url("")}});
  ASSERT_TRUE(service.wait_for_output("Listening on")) << service.err();

  EXPECT_EQ(test::http_request(port, "GET", "/tiles/base/5/1/1.png").status, 503u);
  auto requests = proxy.requests();
  // Every attempt starts again at the first hop and so passes the proxy once. A CONNECT for the
  // https hop would be recorded here as well and break both the count and the method check.
  EXPECT_EQ(requests.size(), 3u);  // one per attempt
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "http://tiles.invalid/5/1/1.png");
  }
}

}  // namespace
}  // namespace quillmap
