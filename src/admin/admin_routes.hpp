// The admin listener (admin_bind_addr): the operator's routes. Every request
// first passes admin_guard.hpp's checks (Host, cross-site, admin_token, and the
// X-Quillmap-Admin header on POSTs); without admin_token it belongs on loopback
// or behind an authenticating proxy.
//
//   GET  /                              the status page (status_page.hpp)
//   GET  /layers                        the status page's figures as JSON
//   POST /layers/:layer/expire          mark the selected cached tiles stale
//   POST /layers/:layer/purge           remove the selected tiles' files and rows
//   GET  /layers/:layer/tiles           the cached tiles of a box, paged
//   GET  /layers/:layer/tiles/:z/:x/:y  a cached tile's bytes, never from upstream
//   POST /layers/:layer/tiles/:z/:x/:y  store a tile brought from elsewhere
//                                       (the three: cached_tile_routes.hpp)
//   GET  /leaflet/leaflet.js|.css       Leaflet, for the page's maps
//   GET  /tiles/:layer/:z/:x/:y         the tile route, for the page's maps
//
// The selection is the body (an expiry list, one z/x/y per line) or the query
// (bbox=w,s,e,n&min_zoom=..&max_zoom=.., or all=1): see tile_selection.hpp.
// Answers are JSON: 200 {"layer", "selected", "expired"} or {"layer",
// "selected", "purged", "freed_bytes"} once every change is committed; 404
// {"error"} for an unknown layer; 400 {"error"} for a malformed selection,
// which changes nothing; 500 {"error"} when the database fails midway.
//
//   auto routes = admin_router(state, AdminOptions{.started_at = unix_now()});
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "http/router.hpp"
#include "metrics/registry.hpp"
#include "tiles/app_state.hpp"

namespace quillmap {

struct AdminOptions {
  std::int64_t started_at = 0;  // seconds since 1970, shown on the status page
  // Where Debian's libjs-leaflet puts Leaflet; without it the page has no maps.
  std::filesystem::path leaflet_dir = "/usr/share/javascript/leaflet";
  // Also serve GET /metrics here (the admin and metrics addresses are the same).
  std::shared_ptr<const metrics::Registry> metrics = nullptr;
};

// The routes above. Reads Leaflet's two files once, here; logs a warning when
// they are missing. Call before serving.
std::shared_ptr<const Router> admin_router(AppState state, AdminOptions options);

}  // namespace quillmap
