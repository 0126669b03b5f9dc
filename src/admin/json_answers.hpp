// The admin listener's JSON answers and its lookup of a route's layer, shared
// by its routes (admin_routes, cached_tile_routes). Every JSON answer holds the
// figures and results of this moment, so it is never cached.
//
//   const LayerState* layer = find_layer(state, call.params[0]);
//   if (layer == nullptr) co_return json_error(404, "no layer " + debug_quote(call.params[0]));
//   co_return json_response(200, json::object{{"stored", true}});
//
// Thread-safe.
#pragma once

#include <string>

#include <boost/json.hpp>

#include "http/router.hpp"
#include "tiles/app_state.hpp"

namespace quillmap {

// The text, a serialised JSON value, as the answer's body with a line feed.
Response json_text_response(unsigned status, std::string text);
Response json_response(unsigned status, const boost::json::object& object);
// {"error": message}
Response json_error(unsigned status, std::string message);

// The configured layer of that name; nullptr when there is none.
const LayerState* find_layer(const AppState& state, const std::string& name);

}  // namespace quillmap
