// The service's HTTP surface: "/health" and the tile route, bound into a Router.
#pragma once

#include <memory>

#include "router.hpp"

namespace quillmap {

// Liveness probe: 200 with an empty body, without looking at anything.
Response health();

// The routing service for start-up to serve.
std::shared_ptr<const Router> router();

}  // namespace quillmap
