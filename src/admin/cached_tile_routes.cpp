/*
 * Lists, reads and stores a layer's cached tiles for the admin listener. Each handler finds the
 * layer first and validates its input next, so a 404 or 400 is given before any database work.
 * Listings run on the layer's blocking pool and page through the rows by key, while single-tile
 * requests do one lookup and then read the file or store the body. Handlers take the state by
 * value, which keeps it alive in the coroutine's frame across each wait.
 */
#include "admin/cached_tile_routes.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "admin/json_answers.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "runtime/blocking.hpp"
#include "tiles/layer_state.hpp"
#include "upkeep/tile_selection.hpp"

namespace quillmap {
namespace {

namespace json = boost::json;
using boost::asio::awaitable;

constexpr std::string_view kLogTarget = "quillmap::admin";
// Rows read per hold of the database during a listing, so that lookups of the
// requests in between wait for a short read only.
constexpr std::int64_t kRowsPerRead = 512;

// The tile of the path's z, x and y, checked as an expiry list's line is.
Result<TileAddress> tile_of(const PathParams& params) {
  // Parameter 0 is the layer, so the tile starts at 1. Going through the list parser gives paths
  // and expiry lists the same range checks.
  std::string text = fmt::format("{}/{}/{}", params[1], params[2], params[3]);
  auto tiles = parse_tile_list(text);
  if (!tiles) {
    std::string_view reason = tiles.error().message;
    // The parser reports a line number, which means nothing for a path, so its eight characters
    // are dropped.
    if (reason.starts_with("line 1: ")) reason.remove_prefix(8);
    return fail(std::string(reason));
  }
  // A list can parse to no tile or to several, so the count is checked before front() is used.
  if (tiles->size() != 1) return fail(debug_quote(text) + " is not z/x/y");
  return tiles->front();
}

// One page's request. The page starts strictly after the tile in after, and limit lies between 1
// and kTileListingLimit.
struct ListingQuery {
  TileSelection selection;
  std::optional<TileAddress> after;
  std::int64_t limit = kTileListingLimit;
};

// Picks out after and limit and leaves the other parameters to parse_selection, which judges the
// box and any unknown name. When after or limit is repeated, the last one counts.
Result<ListingQuery> parse_listing_query(std::string_view query) {
  ListingQuery listing;
  std::vector<std::pair<std::string, std::string>> rest;
  for (auto& [name, value] : query_parameters(query)) {
    if (name == "after") {
      auto tiles = parse_tile_list(value);
      if (!tiles || tiles->size() != 1) {
        return fail("after must be the z/x/y of a tile, not " + debug_quote(value));
      }
      listing.after = tiles->front();
    } else if (name == "limit") {
      auto limit = parse_unsigned(value, kTileListingLimit);
      if (!limit || *limit == 0) {
        return fail(fmt::format("limit must be from 1 to {}, not {}", kTileListingLimit,
                                debug_quote(value)));
      }
      listing.limit = static_cast<std::int64_t>(*limit);
    } else {
      rest.emplace_back(std::move(name), std::move(value));
    }
  }
  // The empty body means that the selection has to come from the query.
  auto selection = parse_selection(rest, "");
  if (!selection) return std::unexpected(selection.error());
  listing.selection = std::move(*selection);
  return listing;
}

// The listing's lines, read on the pool in short holds of the database.
Result<std::string> list_cached(LayerDatabase& db, const ListingQuery& listing) {
  std::string out;
  std::int64_t listed = 0;
  for (const TileRange& range : listing.selection.ranges) {
    const std::optional<TileAddress>& after = listing.after;
    // Resuming relies on ranges in ascending zoom. After 5/3/7, zooms below 5 are skipped, zoom 5
    // continues behind column 3, row 7, and zoom 6 starts at its beginning.
    if (after && range.z < after->z) continue;
    std::optional<RowKey> from;
    if (after && range.z == after->z) from = RowKey{after->x, after->y};
    while (listed < listing.limit) {
      // With a limit of 1000 the first read asks for 512 rows and the second for the remaining
      // 488, so the page cannot overrun.
      std::int64_t want = std::min(kRowsPerRead, listing.limit - listed);
      auto rows =
          db.scan([&](sqlite::Connection& c) { return list_rows_in_range(c, range, from, want); });
      // Lines gathered so far are dropped, since a partial page would look shorter than limit and
      // be taken for the last one.
      if (!rows) return std::unexpected(rows.error());
      for (const TileMeta& row : *rows) out += fmt::format("{}/{}/{}\n", row.z, row.x, row.y);
      listed += static_cast<std::int64_t>(rows->size());
      // Fewer rows than asked for means the range is exhausted. As want is at least 1, an empty
      // read also stops here, so back() below has a row to return.
      if (static_cast<std::int64_t>(rows->size()) < want) break;
      from = RowKey{rows->back().x, rows->back().y};
    }
    if (listed == listing.limit) break;
  }
  return out;
}

awaitable<Response> listing_route(AppState state, const RouteCall& call) {
  const LayerState* layer = find_layer(state, call.params[0]);
  if (layer == nullptr) co_return json_error(404, "no layer " + debug_quote(call.params[0]));
  Result<ListingQuery> listing = parse_listing_query(call.query);
  if (!listing) co_return json_error(400, listing.error().message);
  // The job owns its listing and its handle on the database, so it does not depend on the
  // coroutine's locals while it runs on the pool.
  auto list = [db = layer->db, listing = std::move(*listing)] { return list_cached(*db, listing); };
  Result<std::string> lines = co_await run_blocking(layer->blocking, std::move(list));
  if (!lines) {
    log::error(kLogTarget, "Listing cached tiles failed: " + lines.error().message,
               {{"layer", std::string_view(call.params[0])}});
    co_return json_error(500, "database error: " + lines.error().message);
  }
  Response response;
  response.headers = {{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}};
  response.body = make_bytes(std::move(*lines));
  co_return response;
}

awaitable<Response> cached_bytes_route(AppState state, const PathParams& params) {
  const LayerState* layer = find_layer(state, params[0]);
  if (layer == nullptr) co_return json_error(404, "no layer " + debug_quote(params[0]));
  Result<TileAddress> tile = tile_of(params);
  if (!tile) co_return json_error(400, tile.error().message);
  auto row = layer->db->lookup(tile->z, tile->x, tile->y);
  if (!row) co_return json_error(500, "database error: " + row.error().message);
  // The outer result tells of a database failure and the inner one of a missing row, so both must
  // be tested before the row is used.
  if (!*row) co_return json_error(404, "not cached");
  auto bytes = co_await layer->read_whole_copy(**row);
  // A row whose file cannot be read is answered like a tile without a row.
  if (!bytes) co_return json_error(404, "not cached");
  Response response;
  response.headers = {{"content-type", "image/png"}, {"cache-control", "no-store"}};
  response.body = std::move(*bytes);
  co_return response;
}

awaitable<Response> store_route(AppState state, const RouteCall& call) {
  const LayerState* layer = find_layer(state, call.params[0]);
  if (layer == nullptr) co_return json_error(404, "no layer " + debug_quote(call.params[0]));
  Result<TileAddress> tile = tile_of(call.params);
  if (!tile) co_return json_error(400, tile.error().message);
  bool replace = false;
  for (const auto& [name, value] : query_parameters(call.query)) {
    if (name != "replace") {
      co_return json_error(400, "the only parameter is replace, not " + debug_quote(name));
    }
    if (value != "1" && value != "0") {
      co_return json_error(400, "replace must be 1 or 0, not " + debug_quote(value));
    }
    // A repeated parameter overwrites the earlier one, so "replace=1&replace=0" does not replace.
    replace = value == "1";
  }
  // Compares the leading signature alone; the image is not decoded.
  if (!call.body.starts_with(kPngSignature)) co_return json_error(400, "the body is not a PNG");
  if (!replace) {
    auto row = layer->db->lookup(tile->z, tile->x, tile->y);
    if (!row) co_return json_error(500, "database error: " + row.error().message);
    // An existing tile is a success and not an error, so an import can be repeated without
    // overwriting anything.
    if (*row) co_return json_response(200, json::object{{"stored", false}});
  }
  // Copies the body, because store_tile takes over the bytes it is given.
  Bytes data = make_bytes(std::string(call.body));
  Result<void> stored = co_await layer->store_tile(tile->z, tile->x, tile->y, std::move(data));
  // Counted before the failure test, so that failed stores are passed to the metrics too.
  metrics::count_store(layer->metrics, stored);
  if (!stored) {
    log::error(kLogTarget, "Storing a loaded tile failed: " + stored.error().message,
               {{"layer", std::string_view(call.params[0])}});
    co_return json_error(500, "store failed: " + stored.error().message);
  }
  co_return json_response(200, json::object{{"stored", true}});
}

}  // namespace

void add_cached_tile_routes(Router& routes, AppState state) {
  // Registered with the query variant because the page and box come from the query string, which a
  // plain get handler is not given.
  routes.get_with_query("/layers/:layer/tiles",
                        [state](const RouteCall& call) { return listing_route(state, call); });
  routes.get("/layers/:layer/tiles/:z/:x/:y", [state](const PathParams& params, ClientWatch&) {
    return cached_bytes_route(state, params);
  });
  routes.post("/layers/:layer/tiles/:z/:x/:y",
              [state](const RouteCall& call) { return store_route(state, call); });
}

}  // namespace quillmap
