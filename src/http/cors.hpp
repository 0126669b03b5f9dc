// Cross-origin access for web maps (the optional `cors_allow_origin` key): which
// pages on other origins may read the service's answers, and the checks on the
// request headers a CORS answer repeats. Pure functions over text; the router
// puts the answer headers together.
//
//   auto origin = parse_origin("https://Maps.example.org:443");  // "https://maps.example.org"
//   std::string_view allow = allowed_origin(policy, request_origin);  // "" when none
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillmap {

struct CorsPolicy {
  bool any_origin = false;           // "*": every page may read the answers
  std::vector<std::string> origins;  // otherwise these, in their serialized form
};

// The serialized origin (what browsers send in Origin) for text written
// scheme://host[:port]: scheme and host in lower case, the default port of
// http and https dropped. The error is the reason the text is not an origin.
std::expected<std::string, std::string> parse_origin(std::string_view text);

// The Access-Control-Allow-Origin value for a request's Origin: "*" for any
// origin, else the list member equal to origin, else empty.
std::string_view allowed_origin(const CorsPolicy& policy, std::string_view origin);

// Whether text is a comma-separated list of header names (tokens, with spaces
// or tabs around the commas), so that it can be repeated in an answer header.
bool is_header_name_list(std::string_view text);

}  // namespace quillmap
