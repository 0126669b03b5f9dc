/*
 * Binds GET /health to a handler that answers 200 with an empty body and ignores path parameters.
 */
#include "routes.hpp"

namespace quillmap {

Response health() {
  return Response::empty(200);
}

std::shared_ptr<const Router> router() {
  auto routes = std::make_shared<Router>();
  routes->get("/health",
              [](const PathParams&) -> boost::asio::awaitable<Response> { co_return health(); });
  return routes;
}

}  // namespace quillmap
