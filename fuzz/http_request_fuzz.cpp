// Arbitrary bytes as the start of a client connection: the server's request
// parser, with its header and body limits, then the router for a complete
// request. The answer must be a rejection (400, 413, 431) or one the router gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_service.hpp"
#include "http/http_server.hpp"

using quillmap::Response;
using quillmap::fuzz::FuzzService;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FuzzService& service = FuzzService::instance();
  auto response = service.run(quillmap::answer_request_bytes(service.router(), bytes));
  if (!response) return 0;
  switch (response->status) {
    case 200:
    case 400:
    case 404:
    case 405:
    case 413:
    case 431:
    case 503: return 0;
    default: std::abort();
  }
}
