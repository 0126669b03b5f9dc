// The registry's whole exposition for GET /metrics, in the Prometheus text
// format: every series of the tile requests, upstream fetches, store and access
// failures, eviction, the cache gauges and connections, then the process_*
// metrics.
//
//   response.body = make_bytes(exposition(*registry));
//
// Thread-safe: may run while hooks count on other threads; each series is read
// once, so a scrape sees every counter at some moment during the scrape.
#pragma once

#include <string>

#include "metrics/registry.hpp"

namespace quillmap::metrics {

std::string exposition(const Registry& registry);

}  // namespace quillmap::metrics
