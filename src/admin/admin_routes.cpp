/*
 * Assembles the admin router once at start-up and answers its status, invalidation and Leaflet
 * routes. The guard is set on the router itself, so the handlers below do no access checks of
 * their own. Handlers hold copies of the application state, and slow work such as parsing a
 * selection moves to the layer's blocking pool while the coroutine waits. The cached-tile, metrics
 * and tile routes are added by their own functions.
 */
#include "admin/admin_routes.hpp"

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "admin/admin_guard.hpp"
#include "admin/cached_tile_routes.hpp"
#include "admin/json_answers.hpp"
#include "admin/status_page.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "runtime/blocking.hpp"
#include "tiles/routes.hpp"
#include "upkeep/invalidation.hpp"
#include "upkeep/tile_selection.hpp"

namespace quillmap {
namespace {

namespace json = boost::json;
using boost::asio::awaitable;

constexpr std::string_view kLogTarget = "quillmap::admin";

Response text_response(std::string_view content_type, Bytes body) {
  Response response;
  response.headers = {{"content-type", std::string(content_type)}};
  response.body = std::move(body);
  return response;
}

// One of Leaflet's files, read once at start-up; nothing when it is missing.
Bytes read_asset(const std::filesystem::path& path) {
  // A failed read is not fatal: the null body returned makes the asset's route answer 404 while
  // the rest of the listener works.
  auto text = read_whole_file(path);
  if (!text) {
    log::warn(kLogTarget, "Cannot read " + path.string() + ": " + text.error().message() +
                              "; the status page shows no maps (install libjs-leaflet)");
    return nullptr;
  }
  return make_bytes(std::move(*text));
}

// Serves both expire and purge, which differ in the kind passed on and in the answer's fields. It
// works through references to the state and the call, so both must outlive every co_await here.
awaitable<Response> invalidation_route(const AppState& state, const RouteCall& call,
                                       InvalidationKind kind) {
  const std::string& name = call.params[0];
  const LayerState* layer = find_layer(state, name);
  if (layer == nullptr) co_return json_error(404, "no layer " + debug_quote(name));
  // A list of 16 MiB takes a moment to parse and sort: not on the I/O thread.
  auto parse = [query = call.query, body = call.body] {
    return parse_selection(query_parameters(query), body);
  };
  Result<TileSelection> selection = co_await run_blocking(layer->blocking, std::move(parse));
  // A malformed selection ends here, before invalidate has run, so no tile has been touched.
  if (!selection) co_return json_error(400, selection.error().message);
  Result<InvalidationReport> report = co_await invalidate(*layer, name, *selection, kind);
  if (!report) {
    log::error(kLogTarget, "Invalidation failed: " + report.error().message,
               {{"layer", std::string_view(name)}});
    co_return json_error(500, "database error: " + report.error().message);
  }
  json::object answer{{"layer", name}, {"selected", report->selected}};
  if (kind == InvalidationKind::Expire) {
    answer["expired"] = report->changed;
  } else {
    answer["purged"] = report->changed;
    answer["freed_bytes"] = report->freed_bytes;
  }
  co_return json_response(200, answer);
}

}  // namespace

std::shared_ptr<const Router> admin_router(AppState state, AdminOptions options) {
  auto routes = std::make_shared<Router>();
  std::function<void(AdminRefusalReason)> counted;
  // Without metrics the function stays empty, which admin_guard tests before calling it. With
  // them, the captured pointer keeps the registry alive as long as the guard.
  if (state.metrics) {
    counted = [metrics = state.metrics](AdminRefusalReason reason) {
      metrics->count_admin_refusal(refusal_label(reason));
    };
  }
  routes->set_guard(admin_guard(admin_guard_settings(*state.config), std::move(counted)));
  auto page = make_bytes(std::string(status_page_html()));
  routes->get("/", [page](const PathParams&, ClientWatch&) -> awaitable<Response> {
    Response response = text_response("text/html; charset=utf-8", page);
    response.headers.emplace_back("cache-control", "no-store");
    co_return response;
  });
  // This lambda is itself a coroutine, so its captures live in the stored handler and not in the
  // coroutine's frame; the router must outlive the requests it is answering.
  routes->get("/layers",
              [state, started = options.started_at](const PathParams&,
                                                    ClientWatch&) -> awaitable<Response> {
                co_return json_text_response(200, co_await layers_status_json(state, started));
              });
  routes->post("/layers/:layer/expire", [state](const RouteCall& call) {
    return invalidation_route(state, call, InvalidationKind::Expire);
  });
  routes->post("/layers/:layer/purge", [state](const RouteCall& call) {
    return invalidation_route(state, call, InvalidationKind::Purge);
  });
  add_cached_tile_routes(*routes, state);
  struct Asset {
    const char* route;
    const char* file;
    const char* type;
  };
  for (const Asset& asset : {Asset{"/leaflet/leaflet.js", "leaflet.js", "text/javascript"},
                             Asset{"/leaflet/leaflet.css", "leaflet.css", "text/css"}}) {
    // Read while the routes are built, so a Leaflet installed later shows up after a restart.
    Bytes body = read_asset(options.leaflet_dir / asset.file);
    routes->get(asset.route,
                [body, type = std::string(asset.type)](const PathParams&,
                                                       ClientWatch&) -> awaitable<Response> {
                  if (!body) co_return Response::empty(404);
                  Response response = text_response(type, body);
                  // Browsers may reuse the file for 86400 seconds, which is one day, unlike the
                  // page itself, which is marked no-store.
                  response.headers.emplace_back("cache-control", "public, max-age=86400");
                  co_return response;
                });
  }
  if (options.metrics) add_metrics_route(*routes, options.metrics);
  // Moves the state away, so it has to stay after the handlers that copy it.
  add_tile_route(*routes, std::move(state));
  return routes;
}

}  // namespace quillmap
