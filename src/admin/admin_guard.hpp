// Keeps web pages away from the admin listener. A browser on the operator's
// machine can reach a loopback listener from any page it shows, by a plain
// cross-site request or through a domain that rebinds to 127.0.0.1, so every
// admin request passes these checks, in this order, before it is routed:
//
//   Host        neither a loopback name, nor the bound host, nor (bound to a
//               wildcard address) an IP literal or this machine's name: 421
//   OPTIONS     a preflight is never approved: 403
//   cross-site  Sec-Fetch-Site "cross-site" or "same-site", or an Origin other
//               than the Host's own: 403, except a GET or HEAD that navigates
//               (a link followed to the status page)
//   token       with admin_token set, "Authorization: Bearer <token>", or Basic
//               credentials whose password is the token (what a browser sends
//               after its prompt): else 401 with a Basic challenge
//   header      a POST without "X-Quillmap-Admin" (which no page can send to
//               another origin without a preflight): 403
//
// A refusal changes nothing; its answer is JSON {"error"}. Requests without a
// Host, Origin or Sec-Fetch-Site (curl, scripts, quillmap-seed) pass the first
// three checks.
//
//   router->set_guard(admin_guard(admin_guard_settings(config), on_refusal));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"

namespace quillmap {

struct Config;

struct AdminGuardSettings {
  std::string bound_host;                  // admin_bind_addr's host, lower case, no brackets
  bool wildcard = false;                   // bound to 0.0.0.0 or ::
  std::vector<std::string> machine_names;  // this machine's names, lower case
  std::optional<std::string> token;
};

// In the order of metrics::kAdminRefusalLabels.
enum class AdminRefusalReason { Host, Preflight, CrossSite, Token, Header };

// The label of a reason in logs and metrics: "host", "preflight", ...
std::string_view refusal_label(AdminRefusalReason reason);

struct AdminRefusal {
  AdminRefusalReason reason;
  Response answer;
};

// The settings for the configuration's admin listener; reads this machine's
// name when it is bound to a wildcard address. Call at start-up.
AdminGuardSettings admin_guard_settings(const Config& config);

// The checks above for one request: its refusal, or nothing when it may pass.
// Pure; thread-safe.
std::optional<AdminRefusal> check_admin_request(const AdminGuardSettings& settings,
                                                const RouteRequest& request);

// The router's guard: check_admin_request, and for each refusal a WARN line
// (method, path and reason; never the token or the credentials) and a call of
// counted, which may be empty. Runs on the I/O threads.
Guard admin_guard(AdminGuardSettings settings, std::function<void(AdminRefusalReason)> counted);

}  // namespace quillmap
