/*
 * Turns a tile selection into requests for the admin listener, sends them, and adds up the figures
 * in the JSON answers. plan_invalidation works without any network traffic and fills in the kind
 * and the query/body pairs; the nodes, layers and token in the plan are the caller's to add.
 * send_invalidation then posts each pair for each node and layer, one after another. Each answer
 * passes through read_admin_object, which settles transport, status and shape, before its figures
 * count. A failure ends the work on that node and layer only.
 */
#include "seed/invalidation_client.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "base/text.hpp"
#include "upkeep/tile_selection.hpp"

namespace quillmap {
namespace {

namespace json = boost::json;

constexpr std::string_view kUserAgent = "quillmap-seed";

std::string megabytes(std::uint64_t bytes) {
  // Decimal megabytes: 2,340,000 bytes print as "2.3 MB".
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// Sums over all requests for one node and layer. `changed` counts expired or purged tiles,
// depending on the kind; `freed` stays 0 for an expiry.
struct Totals {
  std::uint64_t selected = 0, changed = 0, freed = 0;
};

// A null body reads as empty, so callers can parse or quote it without a check. The view borrows
// from the answer, which must outlive it.
std::string_view body_of(const ClientResponse& answer) {
  return answer.body ? std::string_view(*answer.body) : std::string_view();
}

// The answer's figures, or the error to print.
Result<void> add_answer(const ClientResult& answer, InvalidationKind kind, Totals& totals) {
  auto object = read_admin_object(answer);
  if (!object) return std::unexpected(object.error());
  // Nothing for a missing key and for a value that is no exact unsigned count, such as -1, 2.5 or
  // a string.
  auto figure = [&object](std::string_view key) -> std::optional<std::uint64_t> {
    const json::value* value = object->if_contains(key);
    if (value == nullptr) return std::nullopt;
    boost::system::error_code not_a_count;
    auto count = value->to_number<std::uint64_t>(not_a_count);
    if (not_a_count) return std::nullopt;
    return count;
  };
  auto selected = figure("selected");
  auto changed = figure(kind == InvalidationKind::Expire ? "expired" : "purged");
  // An expiry answer need not carry freed_bytes: the 0 stands in, so the check below concerns the
  // other two figures.
  auto freed =
      kind == InvalidationKind::Purge ? figure("freed_bytes") : std::optional<std::uint64_t>(0);
  // All three figures are checked before the first is added, so a malformed answer leaves the
  // totals as they were.
  if (!selected || !changed || !freed) return std::unexpected(unexpected_answer(*answer));
  totals.selected += *selected;
  totals.changed += *changed;
  totals.freed += *freed;
  return ok();
}

// --zooms: "12-19" or "14" (not yet checked against the highest zoom).
Result<std::pair<unsigned, unsigned>> parse_zooms(std::string_view text) {
  // Without a dash, find gives npos and substr takes the whole text: "14" becomes 14 to 14, while
  // "12-19" splits into 12 and 19.
  std::size_t dash = text.find('-');
  auto low = parse_unsigned(text.substr(0, dash), 255);
  auto high = dash == std::string_view::npos ? low : parse_unsigned(text.substr(dash + 1), 255);
  if (!low || !high) {
    return fail(
        fmt::format("--zooms must be MIN-MAX or one zoom, e.g. 12-19, not {}", debug_quote(text)));
  }
  return std::pair{static_cast<unsigned>(*low), static_cast<unsigned>(*high)};
}

}  // namespace

Result<void> check_one_selection(const SelectionArgs& selection) {
  // A box and zooms count as one choice because they combine. A sum of 0 is fine too: the [seed]
  // box and zooms then apply.
  int chosen = int{selection.bbox || selection.zooms} + int{selection.tiles.has_value()} +
               int{selection.all};
  if (chosen > 1) return fail("give one of --bbox/--zooms, --tiles and --all");
  return ok();
}

Result<InvalidationPlan> plan_invalidation(InvalidationKind kind, const SelectionArgs& selection,
                                           const SeedConfig& seed) {
  InvalidationPlan plan;
  plan.kind = kind;
  if (auto one = check_one_selection(selection); !one) return std::unexpected(one.error());
  if (selection.all) {
    plan.requests.emplace_back("all=1", "");
    return plan;
  }
  if (selection.tiles) {
    Result<std::vector<TileAddress>> tiles = parse_tile_list(*selection.tiles);
    if (!tiles) return fail("--tiles: " + tiles.error().message);
    // An empty list would yield a plan without requests, which send_invalidation would report as a
    // success with 0 of 0 tiles.
    if (tiles->empty()) return fail("--tiles: the list names no tile");
    // 250,000 tiles make three requests, of 100,000, 100,000 and 50,000 lines; the min() ends the
    // last one at the list's end.
    for (std::size_t first = 0; first < tiles->size(); first += kTilesPerRequest) {
      std::string body;
      std::size_t last = std::min(tiles->size(), first + kTilesPerRequest);
      for (std::size_t i = first; i < last; ++i) {
        const TileAddress& tile = (*tiles)[i];
        body += fmt::format("{}/{}/{}\n", tile.z, tile.x, tile.y);
      }
      // The tiles travel in the body; the empty query tells send_invalidation to add no "?".
      plan.requests.emplace_back("", std::move(body));
    }
    return plan;
  }
  // The [seed] box may reach the poles; its tiles end at Web Mercator's edge.
  auto latitude = [](double lat) {
    return std::clamp(lat, -kMaxMercatorLatitude, kMaxMercatorLatitude);
  };
  Result<LonLatBox> box =
      LonLatBox{seed.min_lon, latitude(seed.min_lat), seed.max_lon, latitude(seed.max_lat)};
  // Replaces the box only. The box and the zooms fall back to [seed] independently, so --bbox
  // alone keeps the configured zooms.
  if (selection.bbox) box = parse_bbox(*selection.bbox);
  if (!box) return std::unexpected(box.error());
  std::pair<unsigned, unsigned> zooms{seed.min_zoom, seed.max_zoom};
  if (selection.zooms) {
    auto parsed = parse_zooms(*selection.zooms);
    if (!parsed) return std::unexpected(parsed.error());
    zooms = *parsed;
  }
  // Called for its verdict only: the selection it returns is dropped, and the query below carries
  // the box and zooms themselves.
  if (auto checked = box_selection(*box, zooms.first, zooms.second); !checked) {
    return std::unexpected(checked.error());
  }
  plan.requests.emplace_back(
      fmt::format("bbox={},{},{},{}&min_zoom={}&max_zoom={}", format_plain_double(box->min_lon),
                  format_plain_double(box->min_lat), format_plain_double(box->max_lon),
                  format_plain_double(box->max_lat), zooms.first, zooms.second),
      "");
  return plan;
}

Result<json::object> read_admin_object(const ClientResult& answer) {
  if (!answer) return fail("no answer: " + answer.error().description);
  std::string_view body = body_of(*answer);
  boost::system::error_code ec;
  json::value parsed = json::parse(body, ec);
  // A body that does not parse is no error yet, since a status other than 200 may come with plain
  // text and must be reported by its status first.
  json::object* object = ec ? nullptr : parsed.if_object();
  if (answer->status != 200) {
    const json::value* error = object ? object->if_contains("error") : nullptr;
    // A 404 with {"error": "no such layer"} reads "HTTP 404: no such layer"; without a string
    // there, up to 200 bytes of the body are quoted with control characters escaped.
    std::string text = error && error->is_string() ? std::string(error->as_string())
                                                   : escape_controls(body.substr(0, 200));
    return fail(fmt::format("HTTP {}: {}", answer->status, text));
  }
  if (object == nullptr) return std::unexpected(unexpected_answer(*answer));
  return std::move(*object);
}

Error unexpected_answer(const ClientResponse& answer) {
  return Error{"unexpected answer: " + escape_controls(body_of(answer).substr(0, 200))};
}

ExtraHeaders admin_headers(const std::optional<std::string>& admin_token) {
  ExtraHeaders headers{{"X-Quillmap-Admin", "1"}};
  if (admin_token) headers.emplace_back("Authorization", "Bearer " + *admin_token);
  return headers;
}

std::string admin_url(std::string_view address) {
  std::string url(address);
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "http://" + url;
  while (url.ends_with('/')) url.pop_back();
  for (auto [any, loopback] : {std::pair{"//0.0.0.0:", "//127.0.0.1:"}, {"//[::]:", "//[::1]:"}}) {
    if (auto at = url.find(any); at != std::string::npos) {
      url.replace(at, std::string_view(any).size(), loopback);
    }
  }
  return url;
}

// The client and the plan are held by reference across every co_await, so both must outlive the
// coroutine.
boost::asio::awaitable<int> send_invalidation(HttpClient& client, const InvalidationPlan& plan,
                                              std::function<void(std::string_view)> print,
                                              std::function<void(std::string_view)> print_error) {
  const std::string_view route = plan.kind == InvalidationKind::Expire ? "expire" : "purge";
  int status = 0;
  for (const std::string& node : plan.admin_urls) {
    // Relies on the URL containing "//", as admin_url ensures.
    std::string node_name = node.substr(node.find("//") + 2);
    for (const std::string& layer : plan.layers) {
      Totals totals;
      Result<void> outcome = ok();
      for (const auto& [query, body] : plan.requests) {
        std::string url = fmt::format("{}/layers/{}/{}", node, percent_encode(layer), route);
        if (!query.empty()) url += "?" + query;
        ClientResult answer = co_await client.post(url, std::string(kUserAgent), body,
                                                   admin_headers(plan.admin_token));
        outcome = add_answer(answer, plan.kind, totals);
        // Skips the remaining requests for this layer; those already answered have taken effect on
        // the node, though their figures are not printed.
        if (!outcome) break;
      }
      if (!outcome) {
        // Never set back to 0, so one failure decides the result while the other layers and nodes
        // still get their requests.
        status = 1;
        print_error(fmt::format("{} {}: {}\n", node_name, layer, outcome.error().message));
        continue;
      }
      if (plan.kind == InvalidationKind::Expire) {
        print(fmt::format("{} {}: expired {} of {} selected tiles\n", node_name, layer,
                          totals.changed, totals.selected));
      } else {
        print(fmt::format("{} {}: purged {} of {} selected tiles, {} freed\n", node_name, layer,
                          totals.changed, totals.selected, megabytes(totals.freed)));
      }
    }
  }
  co_return status;
}

}  // namespace quillmap
