// A small HTTP router: path patterns made of literal and ":name" segments, GET
// routes that also answer HEAD (and may read the query) and POST routes that
// read the query and the body, 404 when no pattern matches and 405 (with
// "allow: GET,HEAD", or "allow: POST") for other methods. Path parameters reach
// the handler percent-decoded and checked to be UTF-8; typed conversions happen
// in the route and use path_rejection() for their plain-text 400 answers.
//
// With a CORS policy (set_cors), the answers of every route carry its headers
// and a preflight on a route is answered 204 without reaching the handler; 404
// answers for paths without a route carry nothing.
//
// A GET route registered with get_conditional also gets the request's
// conditions (If-None-Match, If-Modified-Since); the server reads those headers
// only when some route asks for them.
//
// With a guard (set_guard), every request is first shown to it, whatever its
// method or path; an answer from the guard is sent instead of routing.
//
// Built once at start-up, then read-only: dispatch() may run on many threads.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "http/conditional_request.hpp"
#include "http/cors.hpp"

namespace quillmap {

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;  // null for an empty body

  static Response empty(unsigned status) { return Response{status, {}, nullptr}; }
};

// What the router reads of a request. The CORS fields hold the request's
// Origin, Access-Control-Request-Method and -Headers, empty when absent; the
// server fills them only when the router uses_cors().
// The provenance fields say where the request claims to come from and what it
// carries for a guard; the server fills them (and origin) only when the router
// uses_guard(). The conditions are filled only when it uses_conditions().
struct RouteRequest {
  std::string_view method;
  std::string_view target;
  std::string_view origin;
  std::string_view access_control_request_method;
  std::string_view access_control_request_headers;
  std::string_view body;
  std::string_view host;
  std::string_view sec_fetch_site;
  std::string_view sec_fetch_mode;
  std::string_view authorization;
  std::string_view quillmap_admin;  // the X-Quillmap-Admin header
  RequestConditions conditions;
};

// Sees every request before it is routed; an answer refuses it.
using Guard = std::function<std::optional<Response>(const RouteRequest&)>;

// Parameter values in the order of the pattern's ":name" segments.
using PathParams = std::vector<std::string>;

// The server's watch over the connection of the request being handled. While
// watched, the client's going away (its connection ends or is reset) cancels the
// handler's coroutine with terminal cancellation: its current wait ends at once
// and any later wait throws, so a handler checks for cancellation after every
// watched wait and then returns without waiting again. Outside a watched scope a
// closed connection cancels nothing. Handlers watch only waits on the outside
// world (an upstream fetch); a hit never starts the watch, so it costs hits nothing.
// Used on the connection's own thread only.
class ClientWatch {
 public:
  // Watches while it lives; scopes do not nest.
  class Scope {
   public:
    explicit Scope(ClientWatch& watch) : watch_(watch) { watch_.start(); }
    ~Scope() { watch_.stop(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ClientWatch& watch_;
  };

  // A watch that never cancels, for requests without a connection.
  static ClientWatch& none();

 protected:
  ~ClientWatch() = default;

 private:
  virtual void start() = 0;
  virtual void stop() = 0;
};

using Handler = std::function<boost::asio::awaitable<Response>(const PathParams&, ClientWatch&)>;
// A GET handler that also reads the request's conditions.
using ConditionalHandler = std::function<boost::asio::awaitable<Response>(
    const PathParams&, const RequestConditions&, ClientWatch&)>;

// What a POST route's handler gets; the views live until its answer is sent.
struct RouteCall {
  const PathParams& params;
  std::string_view query;  // the target's query string without the '?', raw
  std::string_view body;
  ClientWatch& watch;
};
using CallHandler = std::function<boost::asio::awaitable<Response>(const RouteCall&)>;

// The name=value pairs of a query string, percent-decoded ('+' is a space), in
// their order; a pair without '=' has an empty value. Empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> query_parameters(std::string_view query);

// The 400 answer for a path parameter that cannot be extracted: "Invalid URL: "
// followed by the reason, as text/plain.
Response path_rejection(std::string_view reason);

class Router {
 public:
  // Registers a handler for GET and HEAD on the pattern, e.g. "/tiles/:layer/:z".
  void get(std::string_view pattern, Handler handler);
  // The same for a handler that reads the request's conditions.
  void get_conditional(std::string_view pattern, ConditionalHandler handler);
  // Registers a handler for POST on the pattern.
  void post(std::string_view pattern, CallHandler handler);
  // Registers a handler for GET and HEAD that reads the query (the body is empty).
  void get_with_query(std::string_view pattern, CallHandler handler);

  // Answers CORS on every route from now on with the policy.
  void set_cors(CorsPolicy policy) { cors_ = std::move(policy); }
  bool uses_cors() const { return cors_.has_value(); }
  // Shows every request to the guard first from now on.
  void set_guard(Guard guard) { guard_ = std::move(guard); }
  bool uses_guard() const { return static_cast<bool>(guard_); }
  // Some route reads the request's conditions.
  bool uses_conditions() const { return uses_conditions_; }

  // Answers one request; target is the request target, query string included.
  // The viewed texts must outlive the answer. The handler may watch the client
  // through watch.
  boost::asio::awaitable<Response> dispatch(RouteRequest request,
                                            ClientWatch& watch = ClientWatch::none()) const;
  // The same for a request without CORS headers.
  boost::asio::awaitable<Response> dispatch(std::string_view method, std::string_view target,
                                            ClientWatch& watch = ClientWatch::none()) const;

 private:
  struct Segment {
    bool is_param;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    std::vector<Segment> segments;
    Handler handler;                         // GET and HEAD, or else
    ConditionalHandler conditional_handler;  // GET and HEAD with conditions, or else
    CallHandler call_handler;                // POST, or GET and HEAD when call_on_get
    bool call_on_get = false;
    bool accepts(std::string_view method) const;
  };

  static std::vector<Segment> parse_pattern(std::string_view pattern);
  // The route whose pattern matches the path and that accepts the method, else
  // the first whose pattern matches; nullptr when none does. raw gets the
  // returned route's parameter texts.
  const Route* match(std::string_view path, std::string_view method,
                     std::vector<std::string_view>& raw) const;
  // The parameters percent-decoded, or the 400 answer for one that is not UTF-8.
  static std::expected<PathParams, Response> decode_params(
      const Route& route, const std::vector<std::string_view>& raw);

  std::vector<Route> routes_;
  std::optional<CorsPolicy> cors_;
  Guard guard_;
  bool uses_conditions_ = false;
};

}  // namespace quillmap
