/*
 * Builds the JSON responses: json_error wraps its message in an object, json_response serialises
 * an object, and both end in json_text_response, which sets the headers and the body.
 */
#include "admin/json_answers.hpp"

namespace quillmap {

namespace json = boost::json;

Response json_text_response(unsigned status, std::string text) {
  Response response;
  response.status = status;
  response.headers = {{"content-type", "application/json"}, {"cache-control", "no-store"}};
  response.body = make_bytes(std::move(text) + "\n");
  return response;
}

Response json_response(unsigned status, const json::object& object) {
  return json_text_response(status, json::serialize(object));
}

Response json_error(unsigned status, std::string message) {
  return json_response(status, json::object{{"error", std::move(message)}});
}

// The pointer is borrowed from the map's entry and must not outlive it.
const LayerState* find_layer(const AppState& state, const std::string& name) {
  auto found = state.layers->find(name);
  return found == state.layers->end() ? nullptr : found->second.get();
}

}  // namespace quillmap
