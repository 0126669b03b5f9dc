/*
 * Lays out all layer and duration metrics in one ShardedCounters and counts into it. The Registry
 * constructor hands each LayerSeries and Histogram its own run of slots, and a series finds a
 * counter by adding a fixed offset to its first slot. RequestTimer and FetchTimer take the time
 * when constructed and count when destroyed, so each way out of a scope is recorded.
 */
#include "metrics/registry.hpp"

#include <algorithm>

namespace quillmap::metrics {
namespace {

// Upper bounds in seconds, which must stay ascending because observe() stops at the first bound
// that fits. These 15 bounds take 17 slots per histogram, with +Inf and the sum.
constexpr std::array<double, 15> kRequestBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
constexpr std::array<double, 13> kFetchBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                  1,     2.5,  5,     10,   30,  60};

}  // namespace

std::size_t LayerSeries::slots_for(Buckets fetch_buckets) {
  return kHistograms + kUpstreams * Histogram::slots_for(fetch_buckets);
}

LayerSeries::LayerSeries(ShardedCounters& counters, std::size_t first_slot, Buckets fetch_buckets)
    : counters_(&counters), first_(first_slot) {
  // The histograms follow the plain counters; this walk must use exactly the slots slots_for()
  // reports, or neighbouring series would overlap.
  std::size_t next = first_slot + kHistograms;
  for (std::size_t i = 0; i < kUpstreams; ++i) {
    fetch_duration_.emplace_back(counters, next, fetch_buckets);
    next += Histogram::slots_for(fetch_buckets);
  }
}

void LayerSeries::count_fetch(Upstream upstream, FetchResult result, int attempts,
                              std::chrono::nanoseconds duration) {
  auto u = static_cast<std::size_t>(upstream);
  // Results are grouped by upstream: with five results, upstream 1 and result 2 land at offset 1 *
  // 5 + 2 = 7.
  counters_->add(first_ + kFetches + u * kFetchResults + static_cast<std::size_t>(result));
  counters_->add(first_ + kAttempts + u, static_cast<std::uint64_t>(attempts));
  fetch_duration_[u].observe(duration);
}

void LayerSeries::count_eviction(std::uint64_t bytes) {
  counters_->add(first_ + kEvictedTiles);
  counters_->add(first_ + kEvictedBytes, bytes);
}

void LayerSeries::set_totals_source(std::function<std::optional<LayerTotals>()> source) {
  source_ = std::move(source);
}

std::optional<LayerTotals> LayerSeries::totals() const {
  // Without a source there are no totals, and the exposition then omits the layer's size gauges.
  if (source_) return source_();
  return std::nullopt;
}

std::uint64_t LayerSeries::requests(Outcome outcome) const {
  return counters_->sum(first_ + static_cast<std::size_t>(outcome));
}

std::uint64_t LayerSeries::fetches(Upstream upstream, FetchResult result) const {
  return counters_->sum(first_ + kFetches + static_cast<std::size_t>(upstream) * kFetchResults +
                        static_cast<std::size_t>(result));
}

std::uint64_t LayerSeries::attempts(Upstream upstream) const {
  return counters_->sum(first_ + kAttempts + static_cast<std::size_t>(upstream));
}

Registry::Registry(const std::vector<std::string>& layers, std::uint64_t limit_bytes,
                   std::size_t workers)
    : names_(layers),
      limit_bytes_(limit_bytes),
      counters_((layers.size() + 1) * LayerSeries::slots_for(kFetchBuckets) +
                    kOutcomes * Histogram::slots_for(kRequestBuckets),
                workers + 1) {
  // Slots are dealt out in sequence and must add up to the size computed above: the layers, one
  // more series for unknown layers, then a duration histogram per outcome.
  std::size_t next = 0;
  for (std::size_t i = 0; i <= layers.size(); ++i) {
    auto series = std::make_unique<LayerSeries>(counters_, next, kFetchBuckets);
    next += LayerSeries::slots_for(kFetchBuckets);
    if (i < layers.size()) {
      layers_.push_back(std::move(series));
    } else {
      unknown_ = std::move(series);
    }
  }
  for (std::size_t i = 0; i < kOutcomes; ++i) {
    request_duration_.emplace_back(counters_, next, kRequestBuckets);
    next += Histogram::slots_for(kRequestBuckets);
  }
}

RequestTimer::RequestTimer(Registry* registry) : registry_(registry) {
  // A null registry turns the timer off, sparing even the clock call.
  if (registry_ != nullptr) start_ = std::chrono::steady_clock::now();
}

RequestTimer::~RequestTimer() {
  if (registry_ == nullptr) return;
  // A request that was never tied to a layer is counted in the unknown series.
  LayerSeries* layer = layer_ != nullptr ? layer_ : &registry_->unknown_layer();
  layer->count_request(outcome_);
  registry_->observe_request(outcome_, std::chrono::steady_clock::now() - start_);
}

FetchTimer::FetchTimer(LayerSeries* layer, Upstream upstream) : layer_(layer), upstream_(upstream) {
  if (layer_ != nullptr) start_ = std::chrono::steady_clock::now();
}

FetchTimer::~FetchTimer() {
  // A fetch that made no attempt leaves no trace, neither a result nor a duration.
  if (layer_ == nullptr || attempts_ == 0) return;
  layer_->count_fetch(upstream_, result_, attempts_, std::chrono::steady_clock::now() - start_);
}

void Registry::count_admin_refusal(std::string_view reason) {
  for (std::size_t i = 0; i < kAdminRefusalLabels.size(); ++i) {
    // A reason that equals none of the labels is not counted.
    if (kAdminRefusalLabels[i] == reason)
      admin_refusals_[i].fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace quillmap::metrics
