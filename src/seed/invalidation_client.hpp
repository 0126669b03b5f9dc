// quillmap-seed --expire and --purge: the client side of the admin listener's
// invalidation routes. Builds the requests for a selection (the [seed] box and
// zooms, --bbox/--zooms, --tiles or --all), validated here before anything is
// sent, and sends them to every node's admin listener for every chosen layer:
// in the multi-node set-up each node caches its own share of the tiles. The
// admin listener's headers and the reading of its JSON answers serve --export
// and --import too.
//
//   auto plan = plan_invalidation(kind, selection_args, config);  // Result<InvalidationPlan>
//   int status = co_await send_invalidation(*client, *plan, print, print_error);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "http/http_client.hpp"
#include "upkeep/invalidation.hpp"

namespace quillmap {

// A list goes in requests of at most this many tiles, far below the admin
// listener's body limit.
inline constexpr std::size_t kTilesPerRequest = 100'000;

// What the command line chose; at most one of bbox/zooms, tiles and all.
struct SelectionArgs {
  std::optional<std::string> bbox;   // "w,s,e,n"; default: the [seed] box
  std::optional<std::string> zooms;  // "12-19" or "14"; default: the [seed] zooms
  std::optional<std::string> tiles;  // the text of an expiry list
  bool all = false;
};

struct InvalidationPlan {
  InvalidationKind kind = InvalidationKind::Expire;
  std::vector<std::string> admin_urls;  // "http://host:port", one per node
  std::vector<std::string> layers;
  // Per layer and node, the requests to send: each a query and a body.
  std::vector<std::pair<std::string, std::string>> requests;
  // The configuration's admin_token, sent as "Authorization: Bearer" when set.
  std::optional<std::string> admin_token;
};

// At most one of bbox/zooms, tiles and all is chosen (tiles counts when set,
// whatever its text). Error: "give one of --bbox/--zooms, --tiles and --all".
Result<void> check_one_selection(const SelectionArgs& selection);

// The requests for the selection, checked as the service checks them (the
// same parsers) after check_one_selection, for every layer and admin address given. Errors: what is
// wrong with the selection, in the service's words.
Result<InvalidationPlan> plan_invalidation(InvalidationKind kind, const SelectionArgs& selection,
                                           const SeedConfig& seed);

// An admin route's JSON answer as its object. Errors: "no answer: ..." without
// an answer; "HTTP <status>: " and the answer's "error", or else the start of
// its body, for a status other than 200; "unexpected answer: ..." for a 200 that
// is not a JSON object.
Result<boost::json::object> read_admin_object(const ClientResult& answer);

// "unexpected answer: " and the start of the answer's body, for a 200 that
// lacks what the route should have said.
Error unexpected_answer(const ClientResponse& answer);

// What the admin listener asks of every request: its header, and the token as
// "Authorization: Bearer" when the configuration sets one.
ExtraHeaders admin_headers(const std::optional<std::string>& admin_token);

// "http://host:port" for an admin address given as host:port or as a URL; an
// unspecified address (0.0.0.0, [::]) becomes the loopback address.
std::string admin_url(std::string_view address);

// Sends the plan's requests, node by node and layer by layer, printing one line
// per node and layer ("127.0.0.1:9091 osm: expired 120 of 400 selected tiles")
// and one error line per failure. Returns 0 when every request was answered
// 200, else 1. Runs on one single-threaded io_context.
boost::asio::awaitable<int> send_invalidation(HttpClient& client, const InvalidationPlan& plan,
                                              std::function<void(std::string_view)> print,
                                              std::function<void(std::string_view)> print_error);

}  // namespace quillmap
