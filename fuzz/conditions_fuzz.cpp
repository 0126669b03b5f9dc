// Arbitrary bytes as the value of If-None-Match and of If-Modified-Since. A list
// may name the tag only when it is "*" or holds the tag's opaque part; a date
// that parses formats back to a date that parses to the same time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/conditional_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kTag = "\"0123456789abcdef-3a2f\"";
  if (quillmap::none_match_lists(text, kTag) && text.find("*") == std::string_view::npos &&
      text.find(kTag.substr(1, kTag.size() - 2)) == std::string_view::npos) {
    std::abort();
  }
  if (auto time = quillmap::parse_http_date(text)) {
    if (*time < 0 || quillmap::parse_http_date(quillmap::http_date(*time)) != *time) std::abort();
  }
  return 0;
}
