/*
 * Decides from a request's method and headers whether it may reach the admin routes. Start-up
 * turns the configuration into settings whose host names have gone through host_of, and each
 * request's Host goes through it too, so plain string comparison is enough. admin_guard wraps
 * check_admin_request, which stops at the first check that fails, and refuse builds the answer for
 * that reason. Requests share the settings without a lock because nothing changes them afterwards.
 */
#include "admin/admin_guard.hpp"

#include <unistd.h>

#include <array>
#include <climits>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "metrics/registry.hpp"

namespace quillmap {
namespace {

constexpr std::string_view kLogTarget = "quillmap::admin";

// The host of a Host header or a socket address: lower case, without the port,
// the IPv6 brackets or a trailing dot.
std::string host_of(std::string_view authority) {
  // A bracketed IPv6 host ends at its bracket, since its own colons would confuse the port search:
  // "[::1]:9000" gives "::1".
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close != std::string_view::npos) return ascii_lower(authority.substr(1, close - 1));
  } else if (std::size_t colon = authority.rfind(':');
             colon != std::string_view::npos && authority.find(':') == colon) {
    // Reached with exactly one colon, which must then start a port. A bare "::1" has several and
    // stays whole.
    authority = authority.substr(0, colon);
  }
  // Done after the port is cut, so that "LocalHost.:9000" becomes "localhost".
  if (authority.ends_with('.')) authority.remove_suffix(1);
  return ascii_lower(authority);
}

std::optional<boost::asio::ip::address> ip_literal(const std::string& host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

bool allowed_host(const AdminGuardSettings& settings, std::string_view header) {
  std::string host = host_of(header);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host == settings.bound_host) return true;
  // An IP literal is settled here, before the machine names. Rebinding needs a domain name, so a
  // wildcard listener can accept any literal; elsewhere it must be loopback or have matched
  // bound_host above.
  if (auto address = ip_literal(host)) return address->is_loopback() || settings.wildcard;
  if (settings.wildcard) {
    for (const std::string& name : settings.machine_names) {
      if (host == name) return true;
    }
  }
  return false;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool cross_site(const RouteRequest& request) {
  bool navigates = (request.method == "GET" || request.method == "HEAD") &&
                   ascii_iequal(request.sec_fetch_mode, "navigate");
  // Must precede the Sec-Fetch-Site test, or a link from another site to the status page would be
  // refused. A form's POST gets no such exemption.
  if (navigates) return false;
  if (ascii_iequal(request.sec_fetch_site, "cross-site") ||
      ascii_iequal(request.sec_fetch_site, "same-site")) {
    return true;
  }
  if (request.origin.empty()) return false;
  return !ascii_iequal(request.origin, "http://" + std::string(request.host)) &&
         !ascii_iequal(request.origin, "https://" + std::string(request.host));
}

// Compares in a time that depends on the expected secret's length only.
bool same_secret(std::string_view given, std::string_view secret) {
  // A length mismatch has to count by itself: "abcd" agrees with the secret "abc" in every byte
  // the loop reads.
  unsigned difference = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // A zero byte stands in past the end of a short value, and differences are gathered rather
    // than returned at once, so the loop runs its full length.
    char other = i < given.size() ? given[i] : '\0';
    difference |= static_cast<unsigned char>(other ^ secret[i]);
  }
  return difference == 0;
}

bool carries_token(std::string_view authorization, const std::string& token) {
  std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view scheme = authorization.substr(0, space);
  std::string_view credentials = trim(authorization.substr(space + 1));
  if (ascii_iequal(scheme, "Bearer")) return same_secret(credentials, token);
  if (!ascii_iequal(scheme, "Basic")) return false;
  std::optional<std::string> decoded = base64_decode(credentials);
  if (!decoded) return false;
  // The first colon ends the user name, which is ignored, so the password may itself hold colons:
  // "me:a:b" gives "a:b".
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  return same_secret(std::string_view(*decoded).substr(colon + 1), token);
}

Response refusal_answer(unsigned status, std::string message) {
  Response response;
  response.status = status;
  response.headers = {{"content-type", "application/json"}, {"cache-control", "no-store"}};
  response.body =
      make_bytes(boost::json::serialize(boost::json::object{{"error", std::move(message)}}) + "\n");
  return response;
}

AdminRefusal refuse(AdminRefusalReason reason, const RouteRequest& request) {
  switch (reason) {
    case AdminRefusalReason::Host:
      return {reason,
              refusal_answer(421, "misdirected request: the Host " + debug_quote(request.host) +
                                      " is not an address of this admin listener")};
    case AdminRefusalReason::Preflight:
      return {reason, refusal_answer(403, "cross-origin requests are not allowed here")};
    case AdminRefusalReason::CrossSite:
      return {reason, refusal_answer(403, "cross-site request refused")};
    case AdminRefusalReason::Token: {
      AdminRefusal refusal{reason, refusal_answer(401, "missing or wrong admin token")};
      refusal.answer.headers.emplace_back("www-authenticate",
                                          "Basic realm=\"quillmap admin\", charset=\"UTF-8\"");
      return refusal;
    }
    case AdminRefusalReason::Header: break;
  }
  return {reason, refusal_answer(403, "admin POST requests need the header X-Quillmap-Admin")};
}

}  // namespace

// The enumerator's value is the index, so the enum and the label table must change together, or
// refusals are logged and counted under the wrong reason.
std::string_view refusal_label(AdminRefusalReason reason) {
  return metrics::kAdminRefusalLabels[static_cast<std::size_t>(reason)];
}

AdminGuardSettings admin_guard_settings(const Config& config) {
  AdminGuardSettings settings;
  settings.token = config.admin_token;
  if (!config.admin_bind_addr) return settings;
  settings.bound_host = host_of(*config.admin_bind_addr);
  if (auto address = ip_literal(settings.bound_host)) {
    settings.wildcard = address->is_unspecified();
  }
  if (settings.wildcard) {
    // The last byte is kept from gethostname and stays zero, so the name is terminated even when
    // it is cut short.
    std::array<char, HOST_NAME_MAX + 1> name{};
    if (gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0') {
      std::string full = host_of(name.data());
      settings.machine_names.push_back(full);
      // A qualified name is accepted in its short form as well: "Box.example.org" adds
      // "box.example.org" and "box".
      if (std::size_t dot = full.find('.'); dot != std::string::npos) {
        settings.machine_names.push_back(full.substr(0, dot));
      }
    }
  }
  return settings;
}

std::optional<AdminRefusal> check_admin_request(const AdminGuardSettings& settings,
                                                const RouteRequest& request) {
  auto refused = [&](AdminRefusalReason reason) { return refuse(reason, request); };
  // Has to lead: when a foreign domain resolves to this machine, its Origin and Host agree, so
  // cross_site would find nothing wrong.
  if (!request.host.empty() && !allowed_host(settings, request.host)) {
    return refused(AdminRefusalReason::Host);
  }
  // Browsers send preflights without credentials, so after the token check these would be counted
  // as missing tokens.
  if (request.method == "OPTIONS") return refused(AdminRefusalReason::Preflight);
  if (cross_site(request)) return refused(AdminRefusalReason::CrossSite);
  if (settings.token && !carries_token(request.authorization, *settings.token)) {
    return refused(AdminRefusalReason::Token);
  }
  if (request.method == "POST" && request.quillmap_admin.empty()) {
    return refused(AdminRefusalReason::Header);
  }
  return std::nullopt;
}

Guard admin_guard(AdminGuardSettings settings, std::function<void(AdminRefusalReason)> counted) {
  return [settings = std::move(settings),
          counted = std::move(counted)](const RouteRequest& request) -> std::optional<Response> {
    std::optional<AdminRefusal> refusal = check_admin_request(settings, request);
    if (!refusal) return std::nullopt;
    // The query stays out of the log, and a target without one is kept whole because find then
    // returns npos.
    std::string_view path = request.target.substr(0, request.target.find('?'));
    log::warn(kLogTarget, "Refused an admin request",
              {{"method", request.method},
               {"path", path.substr(0, 200)},
               {"reason", refusal_label(refusal->reason)}});
    if (counted) counted(refusal->reason);
    return std::move(refusal->answer);
  };
}

}  // namespace quillmap
