// Tile bytes: one shared, immutable buffer that travels from the upstream or the
// tile file to the store and to the HTTP response without being copied.
#pragma once

#include <memory>
#include <string>

namespace quillmap {

using Bytes = std::shared_ptr<const std::string>;

inline Bytes make_bytes(std::string data) {
  return std::make_shared<const std::string>(std::move(data));
}

}  // namespace quillmap
