// Arbitrary request targets through the service's router: pattern matching,
// percent-decoding, the numeric and row parameters and the range checks. The
// first byte picks the method. Every answer must be one the service can give for
// a cache with nothing in it and an upstream that cannot be reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_service.hpp"

using quillmap::Response;
using quillmap::fuzz::FuzzService;

namespace {

bool is_expected_answer(const Response& response) {
  switch (response.status) {
    case 200:  // /health
    case 404:
    case 405:
    case 503:  // a valid tile the upstream could not deliver
      return true;
    case 400: return !response.body || response.body->starts_with("Invalid URL: ");
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "DELETE"};
  std::string_view method = kMethods[data[0] % 4];
  std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);
  FuzzService& service = FuzzService::instance();
  Response response = service.run(service.router().dispatch(method, target));
  if (!is_expected_answer(response)) std::abort();
  return 0;
}
