// Arbitrary bytes as a configuration file: decoding must give a configuration or
// an error report, never crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"
#include "storage/cache_layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = quillmap::parse_config(text);
  if (!config) {
    if (quillmap::format_report(config.error()).empty()) std::abort();
    return 0;
  }
  if (config->layers.empty()) std::abort();
  for (const auto& [name, layer] : config->layers) {
    (void)quillmap::LayerLayout::of(config->cache_dir, name).database_path();
  }
  return 0;
}
