/*
 * Runs an HTTP server on one background thread, with a coroutine for each connection, while the
 * test scripts answers and reads back what arrived. The coroutine reads a request, has it recorded
 * and matched to a script, settles whether a validated answer becomes a 200 or a 304, and then
 * answers in full, cuts the answer short or hangs. Both threads meet in Impl, where the mutex
 * covers the scripts, their positions, the default and the record, while the connection counters
 * are atomic.
 */
#include "support/fake_upstream.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/loopback_http.hpp"

namespace quillmap::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FakeUpstream::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, std::vector<Answer>> scripts;
  // Requests a target's script has answered. It keeps counting past the script's end, and script()
  // sets it back to 0 while clear_requests() leaves it alone.
  std::map<std::string, std::size_t> served;
  Answer fallback = Answer::status_only(404);
  std::vector<RecordedRequest> recorded;
  std::atomic<int> open_connections = 0;
  std::atomic<int> accepted = 0;

  // Recording and choosing happen under one lock before any byte is sent, so count() already
  // includes a request whose answer is dropped or still hanging.
  Answer next_answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    recorded.push_back(request);
    auto it = scripts.find(request.target);
    // An empty script counts as none, which also keeps size() - 1 below from wrapping round.
    if (it == scripts.end() || it->second.empty()) return fallback;
    std::size_t n = served[request.target]++;
    // With two scripted answers, requests 1, 2 and 3 have n = 0, 1 and 2 and get index 0, 1 and
    // min(2, 1) = 1.
    return it->second[std::min(n, it->second.size() - 1)];
  }

  // What a static file server answers to the request: a Validated answer
  // becomes a 200 or a bodiless 304.
  static Answer resolved(Answer answer, const RecordedRequest& request) {
    if (answer.kind != Answer::Kind::Validated) return answer;
    answer.kind = Answer::Kind::Respond;
    auto header = [](const auto& fields, const std::string& name) -> std::string {
      for (const auto& [field, value] : fields) {
        if (field == name) return value;
      }
      return {};
    };
    const std::string etag = header(answer.headers, "etag");
    const std::string last_modified = header(answer.headers, "last-modified");
    auto none_match = request.headers.find("if-none-match");
    auto modified_since = request.headers.find("if-modified-since");
    bool current = false;
    // If-None-Match decides alone when present: a list without a match gives 200 even if the date
    // would have matched.
    if (none_match != request.headers.end()) {
      // Takes one comma-separated tag at a time until one matches. For "a", "b" the second round
      // sees the text after the comma, and its leading space is trimmed before comparing.
      for (std::string_view rest = none_match->second; !rest.empty() && !current;) {
        std::size_t comma = rest.find(',');
        std::string_view tag = rest.substr(0, comma);
        while (tag.starts_with(' ')) tag.remove_prefix(1);
        while (tag.ends_with(' ')) tag.remove_suffix(1);
        current = tag == etag || tag == "*";
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
    } else if (modified_since != request.headers.end()) {
      current = modified_since->second == last_modified;
    }
    if (current) {
      answer.status = 304;
      // The headers stay, but the body must go: prepare_payload throws for a 304 that has one.
      answer.body.clear();
    }
    return answer;
  }

  // Serves one connection until the client closes it, keep-alive ends or the answer's kind cuts it
  // off. as_tuple turns failures into error codes, and returning destroys the stream, which closes
  // the socket.
  asio::awaitable<void> serve(tcp::socket socket) {
    ++open_connections;
    ++accepted;
    struct Closed {
      std::atomic<int>& count;
      ~Closed() { --count; }
    } closed{open_connections};
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] =
          co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      RecordedRequest record{std::string(req.method_string()), std::string(req.target()), {}};
      for (const auto& field : req)
        record.headers[lower_case(field.name_string())] = std::string(field.value());
      Answer answer = resolved(next_answer(record), record);
      if (answer.delay.count() > 0 || answer.kind == Answer::Kind::Hang) {
        asio::steady_timer timer(stream.get_executor());
        // A hang ignores delay. Nothing is read during the wait, so a client that gives up still
        // counts in open_connections().
        timer.expires_after(answer.kind == Answer::Kind::Hang ? std::chrono::hours(1)
                                                              : answer.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (answer.kind == Answer::Kind::Drop) co_return;
      if (answer.kind == Answer::Kind::Drip) {
        std::string head = fmt::format(
            "HTTP/1.1 {} {}\r\ncontent-length: {}\r\n\r\n", answer.status,
            std::string_view(http::obsolete_reason(static_cast<http::status>(answer.status))),
            answer.body.size());
        auto [hec, hn] = co_await asio::async_write(stream.socket(), asio::buffer(head),
                                                    asio::as_tuple(asio::use_awaitable));
        asio::steady_timer timer(stream.get_executor());
        // A body of 5 bytes takes about 250 ms; if writing the head failed, the loop is skipped.
        for (std::size_t i = 0; i < answer.body.size() && !hec; ++i) {
          timer.expires_after(std::chrono::milliseconds(50));
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          auto [bec, bn] =
              co_await asio::async_write(stream.socket(), asio::buffer(&answer.body[i], 1),
                                         asio::as_tuple(asio::use_awaitable));
          if (bec) co_return;
        }
        co_return;
      }
      if (answer.kind == Answer::Kind::CutMidBody) {
        // The body "partial-body-bytes" has 18 bytes, so 36 are announced. An empty body announces
        // 0 and makes a complete response.
        std::string head =
            fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n", answer.body.size() * 2);
        std::string bytes = head + answer.body;
        co_await asio::async_write(stream.socket(), asio::buffer(bytes),
                                   asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
      for (const auto& [name, value] : answer.headers) res.set(name, value);
      res.body() = answer.body;
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // With a coroutine of its own, a hanging or dripping connection does not hold up the others
      // on the single thread.
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeUpstream::FakeUpstream() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeUpstream::~FakeUpstream() {
  // Stopping makes run() return without waiting for pending timers, such as a hang's hour. The
  // join must precede the release of impl_, to which the thread holds a bare pointer.
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string FakeUpstream::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void FakeUpstream::script(const std::string& target, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[target] = std::move(answers);
  impl_->served[target] = 0;
}

void FakeUpstream::set_default(Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(answer);
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

int FakeUpstream::open_connections() const {
  return impl_->open_connections;
}

int FakeUpstream::accepted_connections() const {
  return impl_->accepted;
}

std::size_t FakeUpstream::count(const std::string& target) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::ranges::count_if(
      impl_->recorded, [&](const RecordedRequest& r) { return r.target == target; }));
}

void FakeUpstream::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace quillmap::test
