/*
 * Matches paths segment by segment and awaits the handler of the first registered route that fits.
 * Patterns and requests go through the same split, so slashes count alike in both. Parameters are
 * decoded only after matching, which keeps an encoded slash inside its segment. Routes are read
 * without a lock, so register them all before dispatching.
 */
#include "router.hpp"

#include "text.hpp"

namespace quillmap {
namespace {

// The path must not be empty. Empty segments are kept: "/a//b/" gives "a", "", "b", "", and "/"
// gives one empty part. The parts are views into path.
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

class Unwatched final : public ClientWatch {
  void start() override {}
  void stop() override {}
};

}  // namespace

// One instance can serve every caller, as it has no state.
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

void Router::get(std::string_view pattern, Handler handler) {
  Route route;
  for (std::string_view part : split_path(pattern)) {
    if (part.starts_with(':')) {
      route.segments.push_back({true, std::string(part.substr(1))});
    } else {
      route.segments.push_back({false, std::string(part)});
    }
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

const Router::Route* Router::match(std::string_view path,
                                   std::vector<std::string_view>& raw) const {
  std::vector<std::string_view> parts = split_path(path);
  for (const Route& route : routes_) {
    if (route.segments.size() != parts.size()) continue;
    // An earlier route may have failed after capturing some segments; those must not leak into
    // this one.
    raw.clear();
    bool matched = true;
    for (std::size_t i = 0; i < parts.size() && matched; ++i) {
      const Segment& segment = route.segments[i];
      if (!segment.is_param) {
        matched = parts[i] == segment.text;
      } else if (parts[i].empty() && i + 1 == parts.size()) {
        matched = false;  // the last parameter must not be empty
      } else {
        raw.push_back(parts[i]);
      }
    }
    if (matched) return &route;
  }
  return nullptr;
}

boost::asio::awaitable<Response> Router::dispatch(std::string_view method, std::string_view target,
                                                  ClientWatch& watch) const {
  std::string_view path = request_path(target);
  std::vector<std::string_view> raw;
  // match() would split an empty path, which split_path cannot take.
  const Route* route = path.empty() ? nullptr : match(path, raw);
  if (route == nullptr) co_return Response::empty(404);
  // Checked after the match, so an unknown path gets 404 whatever its method. HEAD runs the same
  // handler as GET.
  if (method != "GET" && method != "HEAD") {
    Response response = Response::empty(405);
    response.headers.emplace_back("allow", "GET,HEAD");
    co_return response;
  }

  PathParams params;
  std::size_t index = 0;
  for (const Segment& segment : route->segments) {
    if (!segment.is_param) continue;
    // raw holds one entry per parameter in segment order, so index moves only on parameters.
    // "a%2Fb" arrives here whole and becomes "a/b".
    std::string value = percent_decode(raw[index++]);
    if (!is_valid_utf8(value)) co_return path_rejection("Invalid UTF-8 in `" + segment.text + "`");
    params.push_back(std::move(value));
  }
  Response response = co_await route->handler(params, watch);
  co_return response;
}

}  // namespace quillmap
