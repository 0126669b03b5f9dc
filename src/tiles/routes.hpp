// The service's HTTP surface:
//   GET|HEAD /health                    200, empty body
//   GET|HEAD /tiles/:layer/:z/:x/:y     a tile from the cache, an upstream or a stale copy
// and, on a listener of its own when metrics are on, GET|HEAD /metrics.
// Every 200 tile carries "content-type: image/png" and
// "cache-control: public, max-age=86400"; failures are bare status codes. With
// conditional_requests, tile answers also carry ETag (and Last-Modified when
// their date is safe) and a request holding the bytes gets 304 with the same
// headers but content-type (tile_validators.hpp); a 304 is counted as the 200
// would be, and in quillmap_not_modified_total.
// With cors_allow_origin set, both routes answer CORS (see Router::set_cors).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"
#include "tiles/app_state.hpp"

namespace quillmap {

// Liveness probe: 200 with an empty body, without looking at anything.
Response health();

// Answers one tile request whose z and x are already parsed; y is the row
// segment with its optional ".png". Never fails: every outcome is a response,
// and is named to the timer with the layer's series. The upstream fetches are
// watched through client: once the client has gone, the fetch in progress ends,
// nothing is stored and the answer (503) is not sent. A tile being stored
// finishes its store. The conditions are looked at only with conditional_requests.
boost::asio::awaitable<Response> serve_tile(const AppState& state, const std::string& layer,
                                            std::uint8_t z, std::uint32_t x, const std::string& y,
                                            metrics::RequestTimer& timer,
                                            const RequestConditions& conditions,
                                            ClientWatch& client = ClientWatch::none());

// The routing service for start-up to serve; keeps the state for every request.
std::shared_ptr<const Router> router(AppState state);

// Adds GET|HEAD /tiles/:layer/:z/:x/:y, as router() serves it, to another
// listener's routes (the admin listener's live maps).
void add_tile_route(Router& routes, AppState state);

// The metrics listener's routes: GET|HEAD /metrics, the registry's exposition as
// "text/plain; version=0.0.4; charset=utf-8"; nothing else.
std::shared_ptr<const Router> metrics_router(std::shared_ptr<const metrics::Registry> registry);

// Adds GET|HEAD /metrics, as metrics_router() serves it, to another listener's
// routes (the admin listener, when it shares the metrics address).
void add_metrics_route(Router& routes, std::shared_ptr<const metrics::Registry> registry);

}  // namespace quillmap
