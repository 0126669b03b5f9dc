// What a layer's last eviction pass did, for the status page: written by the
// eviction task at the end of every pass, read by GET /layers.
//
//   layer.last_eviction->record(EvictionPass{now, evicted, freed, ""});
//   if (auto pass = layer.last_eviction->get()) show(*pass);
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/mutex.hpp"

namespace quillmap {

struct EvictionPass {
  std::int64_t finished_at = 0;  // seconds since 1970
  std::uint64_t evicted = 0;     // tiles
  std::uint64_t freed_bytes = 0;
  std::string error;  // empty when the pass succeeded
};

class LastEvictionPass {
 public:
  void record(EvictionPass pass) {
    MutexLock lock(mutex_);
    last_ = std::move(pass);
  }
  // Nothing before the first pass.
  std::optional<EvictionPass> get() const {
    MutexLock lock(mutex_);
    return last_;
  }

 private:
  mutable Mutex mutex_;
  std::optional<EvictionPass> last_ GUARDED_BY(mutex_);
};

}  // namespace quillmap
