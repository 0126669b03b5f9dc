/*
 * Turns a request into a response by matching its path against patterns in registration order and
 * awaiting the handler of the route chosen. Registration splits a pattern into literal and
 * parameter segments; dispatch splits the request path the same way, so the two compare segment by
 * segment. A request passes the guard, then path matching, the CORS preflight check, the method
 * check and parameter decoding, and an early failure at one step skips the rest. Parameters stay
 * undecoded views of the target until a route is chosen.
 */
#include "http/router.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace quillmap {
namespace {

// Needs a non-empty path, since remove_prefix(1) is undefined on an empty one; dispatch checks
// this before matching. Empty segments are kept: "/" gives one empty part and "/a/" gives "a" and
// "", so a trailing slash makes a different path.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  path.remove_prefix(1);  // the leading '/'
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The path of an origin-form or absolute-form request target, without its query.
std::string_view request_path(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (!target.starts_with('/')) {
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::size_t path_start = target.find('/', scheme_end + 3);
    return path_start == std::string_view::npos ? "/" : target.substr(path_start);
  }
  return target;
}

// The query string of a request target, without the '?' and any fragment.
std::string_view request_query(std::string_view target) {
  // The fragment goes first, so that a '?' after the '#' does not start a query.
  target = target.substr(0, target.find('#'));
  std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
}

bool is_preflight(const RouteRequest& request) {
  return request.method == "OPTIONS" && !request.origin.empty() &&
         !request.access_control_request_method.empty();
}

void add_cors_headers(const CorsPolicy& policy, std::string_view origin, Response& response) {
  std::string_view allowed = allowed_origin(policy, origin);
  if (!allowed.empty()) response.headers.emplace_back("access-control-allow-origin", allowed);
  // Sent even when the origin is refused: the answer depends on Origin either way, and a cache
  // must not reuse it for another one.
  if (!policy.any_origin) response.headers.emplace_back("vary", "Origin");
}

// The request headers are repeated only when they are a clean list of names:
// nothing from outside reaches the answer's head unchecked.
Response preflight_answer(const CorsPolicy& policy, const RouteRequest& request) {
  Response response = Response::empty(204);
  add_cors_headers(policy, request.origin, response);
  response.headers.emplace_back("access-control-allow-methods", "GET, HEAD, OPTIONS");
  if (is_header_name_list(request.access_control_request_headers)) {
    response.headers.emplace_back("access-control-allow-headers",
                                  request.access_control_request_headers);
  }
  response.headers.emplace_back("access-control-max-age", "86400");
  return response;
}

class Unwatched final : public ClientWatch {
  void start() override {}
  void stop() override {}
};

}  // namespace

ClientWatch& ClientWatch::none() {
  static Unwatched unwatched;
  return unwatched;
}

Response path_rejection(std::string_view reason) {
  Response response;
  response.status = 400;
  response.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  response.body = make_bytes("Invalid URL: " + std::string(reason));
  return response;
}

std::vector<std::pair<std::string, std::string>> query_parameters(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view text) {
    std::string spaced(text);
    // Must come before percent-decoding: "a+b%2Bc" becomes "a b+c", while the other order would
    // turn the escaped plus into a space too.
    std::ranges::replace(spaced, '+', ' ');
    return percent_decode(spaced);
  };
  // Splits on '&' and the first '=' before decoding, so escaped separators stay part of the text.
  // Order and duplicates are kept: "a=1&&b&a=x=y" gives (a, 1), (b, empty), (a, x=y).
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode(pair), std::string());
    } else {
      pairs.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
    }
  }
  return pairs;
}

bool Router::Route::accepts(std::string_view method) const {
  if (call_handler && !call_on_get) return method == "POST";
  return method == "GET" || method == "HEAD";
}

std::vector<Router::Segment> Router::parse_pattern(std::string_view pattern) {
  std::vector<Segment> segments;
  for (std::string_view part : split_path(pattern)) {
    if (part.starts_with(':')) {
      segments.push_back({true, std::string(part.substr(1))});
    } else {
      segments.push_back({false, std::string(part)});
    }
  }
  return segments;
}

void Router::get(std::string_view pattern, Handler handler) {
  Route route;
  route.segments = parse_pattern(pattern);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

void Router::get_conditional(std::string_view pattern, ConditionalHandler handler) {
  Route route;
  route.segments = parse_pattern(pattern);
  route.conditional_handler = std::move(handler);
  routes_.push_back(std::move(route));
  uses_conditions_ = true;
}

void Router::post(std::string_view pattern, CallHandler handler) {
  Route route;
  route.segments = parse_pattern(pattern);
  route.call_handler = std::move(handler);
  routes_.push_back(std::move(route));
}

void Router::get_with_query(std::string_view pattern, CallHandler handler) {
  Route route;
  route.segments = parse_pattern(pattern);
  route.call_handler = std::move(handler);
  route.call_on_get = true;
  routes_.push_back(std::move(route));
}

// Returns the first route that fits both path and method, else the first that fits the path alone,
// so that dispatch can tell 405 from 404. On return raw holds the undecoded parameters of the
// returned route, as views into path.
const Router::Route* Router::match(std::string_view path, std::string_view method,
                                   std::vector<std::string_view>& raw) const {
  std::vector<std::string_view> parts = split_path(path);
  const Route* first = nullptr;
  std::vector<std::string_view> first_raw;
  for (const Route& route : routes_) {
    if (route.segments.size() != parts.size()) continue;
    // A route that failed halfway may have left parameters behind.
    raw.clear();
    bool matched = true;
    for (std::size_t i = 0; i < parts.size() && matched; ++i) {
      const Segment& segment = route.segments[i];
      if (!segment.is_param) {
        // Literal segments are compared undecoded, so "/%61" does not match "/a".
        matched = parts[i] == segment.text;
      } else if (parts[i].empty() && i + 1 == parts.size()) {
        matched = false;  // the last parameter must not be empty
      } else {
        raw.push_back(parts[i]);
      }
    }
    if (!matched) continue;
    if (route.accepts(method)) return &route;
    if (first == nullptr) {
      first = &route;
      first_raw = raw;
    }
  }
  // Later candidates have overwritten raw since the fallback was found, so its own parameters are
  // put back.
  raw = std::move(first_raw);
  return first;
}

// Expects one raw entry per parameter segment, in order, as match leaves them. Decoding after the
// split lets "%2F" put a slash inside a value without adding a segment.
std::expected<PathParams, Response> Router::decode_params(
    const Route& route, const std::vector<std::string_view>& raw) {
  PathParams params;
  std::size_t index = 0;
  for (const Segment& segment : route.segments) {
    if (!segment.is_param) continue;
    std::string value = percent_decode(raw[index++]);
    if (!is_valid_utf8(value)) {
      return std::unexpected(path_rejection("Invalid UTF-8 in `" + segment.text + "`"));
    }
    params.push_back(std::move(value));
  }
  return params;
}

boost::asio::awaitable<Response> Router::dispatch(RouteRequest request, ClientWatch& watch) const {
  if (guard_) {
    // A refusal leaves here without CORS headers, as does the 404 below.
    if (std::optional<Response> refusal = guard_(request)) co_return std::move(*refusal);
  }
  std::string_view path = request_path(request.target);
  std::vector<std::string_view> raw;
  const Route* route = path.empty() ? nullptr : match(path, request.method, raw);
  if (route == nullptr) co_return Response::empty(404);
  // Must precede the method check: no route accepts OPTIONS, so a preflight would end as 405.
  if (cors_ && is_preflight(request)) co_return preflight_answer(*cors_, request);

  Response response;
  if (!route->accepts(request.method)) {
    response = Response::empty(405);
    bool post_only = route->call_handler && !route->call_on_get;
    response.headers.emplace_back("allow", post_only ? "POST" : "GET,HEAD");
  } else if (auto params = decode_params(*route, raw)) {
    // Each registration method sets just one of the three handlers, and the plain one is the
    // fallback. The parameters live in this coroutine's frame, so references to them hold while
    // the handler is suspended.
    if (route->call_handler) {
      std::string_view query = request_query(request.target);
      response = co_await route->call_handler(RouteCall{*params, query, request.body, watch});
    } else if (route->conditional_handler) {
      response = co_await route->conditional_handler(*params, request.conditions, watch);
    } else {
      response = co_await route->handler(*params, watch);
    }
  } else {
    response = std::move(params.error());
  }
  if (cors_) add_cors_headers(*cors_, request.origin, response);
  co_return response;
}

// Not a coroutine itself: the request is copied into the frame of the overload it calls, so the
// local may end before the awaitable runs. The watch is passed by reference and must outlive it.
boost::asio::awaitable<Response> Router::dispatch(std::string_view method, std::string_view target,
                                                  ClientWatch& watch) const {
  RouteRequest request;
  request.method = method;
  request.target = target;
  return dispatch(request, watch);
}

}  // namespace quillmap
