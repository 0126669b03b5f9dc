// The admin listener's status page: GET / answers one self-contained HTML page
// (no outside resources; Leaflet comes from the listener itself) that reads
// GET /layers every few seconds and shows, per layer, what is cached against
// the size limit, the requests since start, the last eviction pass and a live
// map served through the tile route.
//
//   Response page = html_response(status_page_html());
//   std::string figures = co_await layers_status_json(state, started_at);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tiles/app_state.hpp"

namespace quillmap {

// The page; the same text for every request.
std::string_view status_page_html();

// GET /layers: {"started_at": s, "layers": [{"name", "tiles", "bytes",
// "max_bytes", "hits", "misses", "stale", "upstream_failures",
// "last_eviction": {...} or null, "seed_box": [w, s, e, n] (the map's first view)}, ...]}.
// hits: fresh copies answered; misses: requests answered without a cached copy
// (fetched, 404 or 503); stale: cached copies answered stale (every upstream
// down, or refreshing); upstream_failures: upstream attempts without a usable
// answer (no answer, 429, any status but 2xx and 404). Request figures are 0
// with metrics off; tiles and bytes are the recorded totals, counted once on
// the pool the first time.
boost::asio::awaitable<std::string> layers_status_json(const AppState& state,
                                                       std::int64_t started_at);

}  // namespace quillmap
