// Operational metrics in the Prometheus text exposition format, served on a
// listener of their own when the configuration sets metrics_bind_addr.
//
// Every series is created when the Registry is built (the layers come from the
// configuration), so counting never allocates, locks or looks anything up: a
// hook adds to a relaxed atomic in the calling worker thread's own shard
// (IoThreads::current_index; every other thread shares one more shard), and a
// scrape sums the shards. Hooks take a nullable pointer: with metrics off the
// pointers are null, no clock is read and nothing is counted.
//
//   auto registry = std::make_shared<metrics::Registry>(layer_names, limit, workers);
//   metrics::LayerSeries* series = &registry->layer(0);
//   metrics::count_store(series, stored);             // on any thread
//   std::string text = exposition(*registry);         // GET /metrics (exposition.hpp)
//
// Thread-safe: hooks and reads may run on any thread at any time.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "metrics/counters.hpp"
#include "storage/layer_totals.hpp"

namespace quillmap::metrics {

// How a tile request ended.
enum class Outcome : std::uint8_t {
  Hit,           // fresh copy from the cache
  Fetched,       // from the primary or the fallback upstream
  Stale,         // the cached copy, every upstream having failed or said 404
  NotFound,      // 404: the upstream has no such tile and nothing is cached
  Unavailable,   // 503: no upstream answered and nothing is cached
  BadRequest,    // 400
  DbError,       // 500: the metadata lookup failed
  UnknownLayer,  // 404: no such layer
  Abandoned,     // the client went away before its answer was ready
  Refreshing,    // the stale cached copy at once, a background refresh under way
};
inline constexpr std::size_t kOutcomes = 10;

enum class Upstream : std::uint8_t { Primary, Fallback };
inline constexpr std::size_t kUpstreams = 2;

// What one upstream request came back with.
enum class FetchResult : std::uint8_t {
  Ok,           // any 2xx with its whole body
  NotFound,     // 404
  RateLimited,  // 429
  OtherStatus,  // any other status
  NoResponse,   // no response head, or a 2xx whose body could not be read
  NotModified,  // 304 to a conditional request (revalidate_upstream): the copy is current
};
inline constexpr std::size_t kFetchResults = 6;

// What became of a background refresh of a stale tile.
enum class Refresh : std::uint8_t {
  Started,
  Succeeded,  // the new tile is stored
  Failed,     // no upstream gave it (or the store failed); the cached copy stays
  NoSlot,     // not started: every slot of the layer was taken
};
inline constexpr std::size_t kRefreshResults = 4;

// Why the admin listener refused a request (the label of quillmap_admin_refusals_total).
inline constexpr std::array<std::string_view, 5> kAdminRefusalLabels = {
    "host", "preflight", "cross_site", "token", "header"};

// The series of one layer. Hooks count into it; the totals come from a source
// the registry asks at scrape time.
class LayerSeries {
 public:
  LayerSeries(ShardedCounters& counters, std::size_t first_slot, Buckets fetch_buckets);
  static std::size_t slots_for(Buckets fetch_buckets);

  void count_request(Outcome outcome) {
    counters_->add(first_ + static_cast<std::size_t>(outcome));
  }
  void count_fetch(Upstream upstream, FetchResult result, int attempts,
                   std::chrono::nanoseconds duration);
  void count_store_failure() { counters_->add(first_ + kStoreFailures); }
  // Access times that a commit could not write (the tiles were served).
  void count_access_update_failures(std::uint64_t n) {
    counters_->add(first_ + kAccessFailures, n);
  }
  void count_eviction(std::uint64_t bytes);
  void count_refresh(Refresh result) {
    counters_->add(first_ + kRefreshes + static_cast<std::size_t>(result));
  }
  // A tile answered 304 Not Modified (conditional_requests); the request also
  // counts under its outcome.
  void count_not_modified() { counters_->add(first_ + kNotModified); }

  // Where the totals come from: called at every scrape, on the scraping thread,
  // so it must be cheap and thread-safe; nothing means not known yet. Set it
  // before serving.
  void set_totals_source(std::function<std::optional<LayerTotals>()> source);
  // What the source says; nothing without a source.
  std::optional<LayerTotals> totals() const;

  std::uint64_t requests(Outcome outcome) const;
  std::uint64_t fetches(Upstream upstream, FetchResult result) const;
  std::uint64_t attempts(Upstream upstream) const;
  const Histogram& fetch_duration(Upstream upstream) const {
    return fetch_duration_[static_cast<std::size_t>(upstream)];
  }
  std::uint64_t store_failures() const { return counters_->sum(first_ + kStoreFailures); }
  std::uint64_t access_update_failures() const { return counters_->sum(first_ + kAccessFailures); }
  std::uint64_t evicted_tiles() const { return counters_->sum(first_ + kEvictedTiles); }
  std::uint64_t evicted_bytes() const { return counters_->sum(first_ + kEvictedBytes); }
  std::uint64_t refreshes(Refresh result) const {
    return counters_->sum(first_ + kRefreshes + static_cast<std::size_t>(result));
  }
  std::uint64_t not_modified() const { return counters_->sum(first_ + kNotModified); }

 private:
  static constexpr std::size_t kFetches = kOutcomes;
  static constexpr std::size_t kAttempts = kFetches + kUpstreams * kFetchResults;
  static constexpr std::size_t kStoreFailures = kAttempts + kUpstreams;
  static constexpr std::size_t kAccessFailures = kStoreFailures + 1;
  static constexpr std::size_t kEvictedTiles = kAccessFailures + 1;
  static constexpr std::size_t kEvictedBytes = kEvictedTiles + 1;
  static constexpr std::size_t kRefreshes = kEvictedBytes + 1;
  static constexpr std::size_t kNotModified = kRefreshes + kRefreshResults;
  static constexpr std::size_t kHistograms = kNotModified + 1;

  ShardedCounters* counters_;
  std::size_t first_;
  std::vector<Histogram> fetch_duration_;  // by Upstream
  std::function<std::optional<LayerTotals>()> source_;
};

class Registry {
 public:
  // Series for every layer in the given order; limit_bytes is each layer's size
  // limit; workers is the number of IoThreads contexts (one shard each).
  Registry(const std::vector<std::string>& layers, std::uint64_t limit_bytes, std::size_t workers);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  LayerSeries& layer(std::size_t index) { return *layers_[index]; }
  const LayerSeries& layer(std::size_t index) const { return *layers_[index]; }
  // A request whose layer is not configured; 400s of such requests count here too.
  LayerSeries& unknown_layer() { return *unknown_; }
  const LayerSeries& unknown_layer() const { return *unknown_; }
  const std::vector<std::string>& layer_names() const { return names_; }
  std::uint64_t limit_bytes() const { return limit_bytes_; }

  void observe_request(Outcome outcome, std::chrono::nanoseconds duration) {
    request_duration_[static_cast<std::size_t>(outcome)].observe(duration);
  }
  const Histogram& request_duration(Outcome outcome) const {
    return request_duration_[static_cast<std::size_t>(outcome)];
  }

  // Requests the admin listener refused, by reason; labels outside
  // kAdminRefusalLabels are not counted.
  void count_admin_refusal(std::string_view reason);
  std::uint64_t admin_refusals(std::size_t index) const {
    return admin_refusals_[index].load(std::memory_order_relaxed);
  }

  // Open client connections of the tile listener.
  std::atomic<std::int64_t>& open_connections() { return open_connections_; }
  std::int64_t open_connections() const {
    return open_connections_.load(std::memory_order_relaxed);
  }

 private:
  std::vector<std::string> names_;
  std::uint64_t limit_bytes_;
  ShardedCounters counters_;
  std::vector<std::unique_ptr<LayerSeries>> layers_;
  std::unique_ptr<LayerSeries> unknown_;
  std::vector<Histogram> request_duration_;  // by Outcome
  std::atomic<std::int64_t> open_connections_{0};
  std::array<std::atomic<std::uint64_t>, 5> admin_refusals_{};
};

// Times one tile request and counts it when it goes out of scope; with a null
// registry it does nothing at all. The request's handler names the layer and
// the outcome with set(); a request that never calls it counts as a 400 of an
// unknown layer.
class RequestTimer {
 public:
  explicit RequestTimer(Registry* registry);
  ~RequestTimer();
  RequestTimer(const RequestTimer&) = delete;
  RequestTimer& operator=(const RequestTimer&) = delete;

  // layer may be null (metrics off, or no such layer).
  void set(LayerSeries* layer, Outcome outcome) {
    layer_ = layer;
    outcome_ = outcome;
  }

 private:
  Registry* registry_;
  LayerSeries* layer_ = nullptr;
  Outcome outcome_ = Outcome::BadRequest;
  std::chrono::steady_clock::time_point start_{};
};

// Times one upstream fetch (its attempts and back-off pauses) and counts it,
// with the result of its last attempt, when it goes out of scope; a fetch
// abandoned before any attempt finished is not counted. Null: nothing.
class FetchTimer {
 public:
  FetchTimer(LayerSeries* layer, Upstream upstream);
  ~FetchTimer();
  FetchTimer(const FetchTimer&) = delete;
  FetchTimer& operator=(const FetchTimer&) = delete;

  void attempt(FetchResult result) {
    if (layer_ == nullptr) return;
    ++attempts_;
    result_ = result;
  }

 private:
  LayerSeries* layer_;
  Upstream upstream_;
  int attempts_ = 0;
  FetchResult result_ = FetchResult::NoResponse;
  std::chrono::steady_clock::time_point start_{};
};

// Hooks for the results that are otherwise dropped; a null layer counts nothing.
inline void count_store(LayerSeries* layer, const Result<void>& stored) {
  if (layer != nullptr && !stored) layer->count_store_failure();
}
// One evicted tile with the file size its row recorded.
inline void count_eviction(LayerSeries* layer, std::int64_t file_size) {
  if (layer != nullptr) layer->count_eviction(non_negative(file_size));
}

}  // namespace quillmap::metrics
