/*
 * Turns configured origins into one canonical text form and checks request headers against them.
 * parse_origin() splits the text at "://", rejects what an origin cannot contain, then separates
 * host and port and rebuilds the result from its checked parts. allowed_origin() compares whole
 * strings, so it depends on the policy's origins being in that form already. The character tests
 * at the top are ASCII only and do not depend on the locale.
 */
#include "http/cors.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace quillmap {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return false;
  return std::ranges::all_of(
      text, [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

bool is_host_name(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// The brackets are part of the host and stay in the serialized origin; the size test rules out an
// empty pair.
bool is_ipv6_literal(std::string_view text) {
  return text.size() > 2 && text.front() == '[' && text.back() == ']' &&
         std::ranges::all_of(text.substr(1, text.size() - 2), [](char c) {
           return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                  c == '.';
         });
}

bool is_token_char(char c) {
  return is_alpha(c) || is_digit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> parse_origin(std::string_view text) {
  std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::unexpected("expected scheme://host[:port]");
  std::string scheme = lower(text.substr(0, separator));
  if (!is_scheme(scheme)) return std::unexpected("the scheme is not valid");
  std::string_view authority = text.substr(separator + 3);
  if (authority.find_first_of("/?#") != std::string_view::npos) {
    return std::unexpected("an origin has no path, query or fragment, not even a trailing /");
  }
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("an origin has no user name or password");
  }

  std::string_view host = authority;
  std::string_view port_text;
  // An IPv6 address has colons of its own, so its port is looked for after the closing bracket: in
  // "[::1]:8080" the match is at 4 and the increment moves it to the colon at 5. Otherwise the
  // last colon counts, and an earlier one stays in the host, which is_host_name() then refuses.
  std::size_t port_colon = authority.starts_with('[') ? authority.find("]:") : authority.rfind(':');
  if (port_colon != std::string_view::npos) {
    if (authority.starts_with('[')) ++port_colon;
    host = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  if (!is_host_name(host) && !is_ipv6_literal(host)) {
    // Picks the more helpful message for a host already refused.
    if (std::ranges::any_of(host, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      return std::unexpected("the host must be ASCII (international names in their xn-- form)");
    }
    return std::unexpected(host.empty() ? "the host is missing" : "the host is not valid");
  }
  std::string origin = scheme + "://" + lower(host);
  if (port_colon == std::string_view::npos) return origin;

  bool digits = !port_text.empty() && std::ranges::all_of(port_text, is_digit);
  auto port = digits ? parse_unsigned(port_text, 65535) : std::nullopt;
  if (!port || *port == 0) return std::unexpected("the port must be a number from 1 to 65535");
  // Browsers leave the default port out of Origin, so keeping it would make the comparison in
  // allowed_origin() fail.
  bool default_port = (scheme == "http" && *port == 80) || (scheme == "https" && *port == 443);
  if (!default_port) {
    origin += ':';
    // Written from the number, so leading zeros vanish: 08080 becomes 8080.
    origin += std::to_string(*port);
  }
  return origin;
}

std::string_view allowed_origin(const CorsPolicy& policy, std::string_view origin) {
  if (policy.any_origin) return "*";
  for (const std::string& allowed : policy.origins) {
    // The result is a view of the policy's own string, valid as long as the policy is unchanged.
    if (allowed == origin) return allowed;
  }
  return {};
}

bool is_header_name_list(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    // Without a further comma the count is far too large, and substr() cuts it at the end of the
    // text.
    std::string_view name = text.substr(start, comma - start);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    // An empty name fails the whole list, so "a,,b" and "a," are refused. Blanks inside a name and
    // line breaks are no token characters and fail as well.
    if (name.empty() || !std::ranges::all_of(name, is_token_char)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

}  // namespace quillmap
