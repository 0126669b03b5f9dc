// A scriptable upstream tile server on loopback, with its own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmap::test {

// One scripted answer of the fake upstream.
struct Answer {
  enum class Kind {
    Respond,     // status, headers and body
    Drop,        // close the connection without answering
    Hang,        // accept the request and never answer
    CutMidBody,  // announce the body's length, send half of it, close
    Drip,        // send the head with the status, then the body one byte every 50 ms
    Validated,   // as a static file server: 200 with the body and the headers (its
                 // "etag" and "last-modified"), or 304 with those headers alone when
                 // "if-none-match" names the etag or, without it, "if-modified-since"
                 // is the last-modified
  };
  Kind kind = Kind::Respond;
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};

  static Answer ok(std::string body) { return Answer{Kind::Respond, 200, std::move(body), {}, {}}; }
  static Answer status_only(unsigned status) { return Answer{Kind::Respond, status, {}, {}, {}}; }
  static Answer of(Kind kind) { return Answer{kind, 200, "partial-body-bytes", {}, {}}; }
  static Answer validated(std::string body, std::string etag, std::string last_modified) {
    return Answer{Kind::Validated,
                  200,
                  std::move(body),
                  {{"etag", std::move(etag)}, {"last-modified", std::move(last_modified)}},
                  {}};
  }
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
  // Connections accepted so far.
  int accepted_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace quillmap::test
