#include "tiles/routes.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "metrics/exposition.hpp"
#include "tiles/answer_validators.hpp"
#include "tiles/refreshes_in_flight.hpp"
#include "tiles/tile_refresh.hpp"
#include "tiles/web_mercator.hpp"

namespace quillmap {
namespace {

constexpr std::string_view kLogTarget = "quillmap::routes";
constexpr std::uint64_t kSecondsPerDay = 86400;

void log_tile_debug(std::string_view message, std::string_view layer, std::uint8_t z,
                    std::uint32_t x, std::uint32_t y) {
  log::debug(kLogTarget, message,
             {{"layer", layer},
              {"z", std::uint64_t{z}},
              {"x", std::uint64_t{x}},
              {"y", std::uint64_t{y}}});
}

Response tile_response(Bytes bytes) {
  Response response;
  response.headers = {{"content-type", "image/png"}, {"cache-control", "public, max-age=86400"}};
  response.body = std::move(bytes);
  return response;
}

// How one request's tile answers are made: the plain 200, or with
// conditional_requests the 200 with its validators or the 304 they allow, the
// date checked against what held before the row was read and again once its
// bytes were read (answer_validators.hpp).
struct TileAnswering {
  const LayerState& layer;
  const RequestConditions& conditions;
  bool validators = false;
  DateWitness witness;

  // The answer of the bytes; row is the row they were read for, null for a fetch.
  Response answer(Bytes bytes, const TileMeta* row) const {
    Response ok = tile_response(std::move(bytes));
    if (!validators) return ok;
    std::optional<std::int64_t> date;
    if (row != nullptr) date = identifying_date(*row, witness);
    if (date && !date_still_holds(layer, *row)) date.reset();
    bool not_modified = false;
    Bytes body = ok.body;
    Response answer = conditional_tile_answer(std::move(ok), *body, date, conditions, not_modified);
    if (not_modified && layer.metrics != nullptr) layer.metrics->count_not_modified();
    return answer;
  }
};

// The cached copy as a tile answer, whatever its age; nothing without a usable copy.
boost::asio::awaitable<std::optional<Response>> stale_copy(const TileAnswering& answering,
                                                           const TileMeta& row) {
  auto cached = co_await answering.layer.read_whole_copy(row);
  if (!cached) co_return std::nullopt;
  co_return answering.answer(std::move(*cached), &row);
}

// Records the access for the layer's next commit; the answer does not wait for
// it. The row already holding this second needs no write: it would not change.
void record_access(const LayerState& layer, const TileMeta& row) {
  std::int64_t now = layer.clock();
  if (row.last_accessed_at == now) return;
#ifdef QUILLMAP_MEASURE_WITHOUT_ACCESS_WRITES
  return;  // a benchmark's measuring stick only: LRU order is lost
#endif
  layer.db->record_access(row.z, row.x, row.y, now);
}

// The row number of a segment such as "7", "7.png" or "7.png.png".
std::optional<std::uint32_t> parse_row(std::string_view segment) {
  while (segment.ends_with(".png")) segment.remove_suffix(4);
  auto row = parse_unsigned(segment, UINT32_MAX);
  if (!row) return std::nullopt;
  return static_cast<std::uint32_t>(*row);
}

bool in_range(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  if (z > kMaxZoom) return false;
  std::uint32_t max = (1u << z) - 1;
  return x <= max && y <= max;
}

// Converts path parameter `index` into an unsigned number no greater than max, or
// the 400 answer naming the type.
std::expected<std::uint64_t, Response> numeric_param(const PathParams& params, std::size_t index,
                                                     std::uint64_t max, std::string_view type) {
  if (auto value = parse_unsigned(params[index], max)) return *value;
  return std::unexpected(
      path_rejection(fmt::format("Cannot parse value at index {} with value `{}` to a `{}`", index,
                                 debug_quote(params[index]), type)));
}

// The layer's series when metrics are on and the layer exists, else null.
metrics::LayerSeries* series_of(const AppState& state, const std::string& layer) {
  if (!state.metrics) return nullptr;
  auto found = state.layers->find(layer);
  return found == state.layers->end() ? nullptr : found->second->metrics;
}

boost::asio::awaitable<Response> tile_route(AppState state, const PathParams& params,
                                            const RequestConditions& conditions,
                                            ClientWatch& client) {
  metrics::RequestTimer timer(state.metrics.get());
  auto z = numeric_param(params, 1, UINT8_MAX, "u8");
  auto x = numeric_param(params, 2, UINT32_MAX, "u32");
  if (!z || !x) timer.set(series_of(state, params[0]), metrics::Outcome::BadRequest);
  if (!z) co_return z.error();
  if (!x) co_return x.error();
  Response response =
      co_await serve_tile(state, params[0], static_cast<std::uint8_t>(*z),
                          static_cast<std::uint32_t>(*x), params[3], timer, conditions, client);
  co_return response;
}

}  // namespace

Response health() {
  return Response::empty(200);
}

// g++ 12 takes the release of this coroutine's frame for a mismatched delete
// once enough is inlined into it (GCC PR 109224, a false positive on Asio's
// frame allocator, seen in the sanitizer builds).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<Response> serve_tile(const AppState& state, const std::string& layer_name,
                                            std::uint8_t z, std::uint32_t x,
                                            const std::string& y_text, metrics::RequestTimer& timer,
                                            const RequestConditions& conditions,
                                            ClientWatch& client) {
  auto found = state.layers->find(layer_name);
  if (found == state.layers->end()) {
    log::warn(kLogTarget, "Unknown layer '" + escape_controls(layer_name) + "'");
    timer.set(nullptr, metrics::Outcome::UnknownLayer);
    co_return Response::empty(404);
  }
  const LayerState& layer = *found->second;
  timer.set(layer.metrics, metrics::Outcome::BadRequest);
  auto y_parsed = parse_row(y_text);
  if (!y_parsed || !in_range(z, x, *y_parsed)) co_return Response::empty(400);
  const std::uint32_t y = *y_parsed;

  TileAnswering answering{layer, conditions, false, {}};
  if (state.config->conditional_requests) {
    answering.validators = true;
    answering.witness = witness_before_lookup(layer, z, x, y);
  }
  auto meta = layer.db->lookup(z, x, y);
  if (!meta) {
    log::error(kLogTarget, "DB error: " + meta.error().message);
    timer.set(layer.metrics, metrics::Outcome::DbError);
    co_return Response::empty(500);
  }
  const bool has_row = meta->has_value();

  const auto ttl_secs = static_cast<std::int64_t>(state.config->tile_ttl_days * kSecondsPerDay);
  const bool fresh = has_row && layer.is_fresh(**meta, ttl_secs);
  // A fresh row's copy is a hit. A stale row's copy is answered at once only
  // with refresh_stale_in_background; the refresh then goes on without the client.
  if (fresh || (has_row && state.config->refresh_stale_in_background)) {
    if (auto cached = co_await layer.read_whole_copy(**meta)) {
      record_access(layer, **meta);
      if (fresh) {
        log_tile_debug("cache hit", layer_name, z, x, y);
        timer.set(layer.metrics, metrics::Outcome::Hit);
      } else {
        refresh_in_background(state, found->second, layer_name, z, x, y,
                              co_await boost::asio::this_coro::executor);
        log_tile_debug("serving stale tile (refreshing)", layer_name, z, x, y);
        timer.set(layer.metrics, metrics::Outcome::Refreshing);
      }
      co_return answering.answer(std::move(*cached), &**meta);
    }
  }

  const std::shared_ptr<const LayerState> shared_layer = found->second;
  TileRefresh got = co_await coalesced_refresh(state, shared_layer, layer_name, z, x, y, client);
  if (got.kind == SourcesResult::Kind::Cancelled) {
    // The client has gone; the answer given here is never sent.
    timer.set(layer.metrics, metrics::Outcome::Abandoned);
    co_return Response::empty(503);
  }
  if (got.kind == SourcesResult::Kind::Fetched) {
    timer.set(layer.metrics, metrics::Outcome::Fetched);
    co_return answering.answer(std::move(got.bytes), nullptr);
  }
  if (got.kind == SourcesResult::Kind::NotFound) {
    std::optional<Response> stale;
    if (has_row) stale = co_await stale_copy(answering, **meta);
    timer.set(layer.metrics, stale ? metrics::Outcome::Stale : metrics::Outcome::NotFound);
    co_return stale ? std::move(*stale) : Response::empty(404);
  }

  // No upstream gave the tile: the copy on disk, or 503.
  std::optional<Response> stale;
  if (has_row) stale = co_await stale_copy(answering, **meta);
  if (stale) {
    log_tile_debug("serving stale tile (offline)", layer_name, z, x, y);
    timer.set(layer.metrics, metrics::Outcome::Stale);
    co_return std::move(*stale);
  }
  timer.set(layer.metrics, metrics::Outcome::Unavailable);
  co_return Response::empty(503);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::shared_ptr<const Router> router(AppState state) {
  auto routes = std::make_shared<Router>();
  if (state.config->cors_allow_origin) routes->set_cors(*state.config->cors_allow_origin);
  routes->get("/health", [](const PathParams&, ClientWatch&) -> boost::asio::awaitable<Response> {
    co_return health();
  });
  add_tile_route(*routes, std::move(state));
  return routes;
}

void add_tile_route(Router& routes, AppState state) {
  if (state.config->conditional_requests) {
    routes.get_conditional(
        "/tiles/:layer/:z/:x/:y",
        [state = std::move(state)](const PathParams& params, const RequestConditions& conditions,
                                   ClientWatch& client) {
          return tile_route(state, params, conditions, client);
        });
    return;
  }
  routes.get("/tiles/:layer/:z/:x/:y",
             [state = std::move(state)](const PathParams& params, ClientWatch& client) {
               static constexpr RequestConditions kNone;
               return tile_route(state, params, kNone, client);
             });
}

std::shared_ptr<const Router> metrics_router(std::shared_ptr<const metrics::Registry> registry) {
  auto routes = std::make_shared<Router>();
  add_metrics_route(*routes, std::move(registry));
  return routes;
}

void add_metrics_route(Router& routes, std::shared_ptr<const metrics::Registry> registry) {
  routes.get("/metrics",
             [registry = std::move(registry)](const PathParams&,
                                              ClientWatch&) -> boost::asio::awaitable<Response> {
               Response response;
               response.headers = {{"content-type", "text/plain; version=0.0.4; charset=utf-8"}};
               response.body = make_bytes(metrics::exposition(*registry));
               co_return response;
             });
}

}  // namespace quillmap
