#include "metrics/registry.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "runtime/io_threads.hpp"

namespace quillmap::metrics {
namespace {

constexpr std::array<double, 15> kRequestBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
constexpr std::array<double, 13> kFetchBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                  1,     2.5,  5,     10,   30,  60};

constexpr std::array<std::string_view, kOutcomes> kOutcomeNames = {
    "hit",         "fetched",     "stale",    "not_found",
    "unavailable", "bad_request", "db_error", "unknown_layer"};
constexpr std::array<std::string_view, kUpstreams> kUpstreamNames = {"primary", "fallback"};
constexpr std::array<std::string_view, kFetchResults> kResultNames = {
    "200", "404", "429", "other_status", "no_response"};

using Out = std::back_insert_iterator<std::string>;

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(Out(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// A bucket bound or a sum as Prometheus writes floats: "0.005", "1", "2.5".
std::string number(double value) {
  return fmt::format("{}", value);
}

void histogram_series(std::string& out, std::string_view name, std::string_view labels,
                      const Histogram& histogram) {
  std::vector<std::uint64_t> counts = histogram.cumulative_counts();
  std::string_view sep = labels.empty() ? "" : ",";
  for (std::size_t i = 0; i < histogram.buckets().size(); ++i) {
    fmt::format_to(Out(out), "{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, sep,
                   number(histogram.buckets()[i]), counts[i]);
  }
  fmt::format_to(Out(out), "{}_bucket{{{}{}le=\"+Inf\"}} {}\n", name, labels, sep, counts.back());
  fmt::format_to(Out(out), "{}_sum{{{}}} {}\n", name, labels, number(histogram.sum_seconds()));
  fmt::format_to(Out(out), "{}_count{{{}}} {}\n", name, labels, counts.back());
}

double to_double(const std::string& text) {
  return std::strtod(text.c_str(), nullptr);
}

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/self/stat after the command name, which may hold spaces;
// fields[0] is the state (field 3 in proc(5)).
std::vector<std::string> stat_fields(const std::string& stat) {
  std::vector<std::string> fields;
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

std::optional<double> boot_time() {
  auto stat = read_text("/proc/stat");
  if (!stat) return std::nullopt;
  std::size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return to_double(stat->substr(at + 7));
}

}  // namespace

ShardedCounters::ShardedCounters(std::size_t slots, std::size_t shards) {
  for (std::size_t i = 0; i < shards; ++i)
    shards_.push_back(std::make_unique<Line[]>((slots + 7) / 8));
}

std::size_t ShardedCounters::shard_index() const {
  return std::min(IoThreads::current_index(), shards_.size() - 1);
}

std::uint64_t ShardedCounters::sum(std::size_t slot) const {
  std::uint64_t total = 0;
  for (const Shard& shard : shards_) {
    total += shard[slot / 8].slots[slot % 8].load(std::memory_order_relaxed);
  }
  return total;
}

Histogram::Histogram(ShardedCounters& counters, std::size_t first_slot, Buckets buckets)
    : counters_(&counters), first_(first_slot), buckets_(buckets) {
  for (std::size_t i = 0; i < buckets.size() && i < bounds_ns_.size(); ++i) {
    bounds_ns_[i] = static_cast<std::int64_t>(buckets[i] * 1e9);
  }
}

void Histogram::observe(std::chrono::nanoseconds duration) {
  std::int64_t ns = std::max<std::int64_t>(duration.count(), 0);
  std::size_t bucket = 0;
  while (bucket < buckets_.size() && ns > bounds_ns_[bucket]) ++bucket;
  counters_->add(first_ + bucket);
  counters_->add(first_ + buckets_.size() + 1, static_cast<std::uint64_t>(ns));
}

std::vector<std::uint64_t> Histogram::cumulative_counts() const {
  std::vector<std::uint64_t> counts(buckets_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    running += counters_->sum(first_ + i);
    counts[i] = running;
  }
  return counts;
}

double Histogram::sum_seconds() const {
  return static_cast<double>(counters_->sum(first_ + buckets_.size() + 1)) / 1e9;
}

std::size_t LayerSeries::slots_for(Buckets fetch_buckets) {
  return kHistograms + kUpstreams * Histogram::slots_for(fetch_buckets);
}

LayerSeries::LayerSeries(ShardedCounters& counters, std::size_t first_slot, Buckets fetch_buckets)
    : counters_(&counters), first_(first_slot) {
  std::size_t next = first_slot + kHistograms;
  for (std::size_t i = 0; i < kUpstreams; ++i) {
    fetch_duration_.emplace_back(counters, next, fetch_buckets);
    next += Histogram::slots_for(fetch_buckets);
  }
}

void LayerSeries::count_fetch(Upstream upstream, FetchResult result, int attempts,
                              std::chrono::nanoseconds duration) {
  auto u = static_cast<std::size_t>(upstream);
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

std::string Registry::render() const {
  std::string out;
  out.reserve(16384 + names_.size() * 8192);
  std::vector<std::string> layer_labels;
  for (const std::string& name : names_) layer_labels.push_back(escape_label(name));

  family(out, "quillmap_tile_requests_total", "counter",
         "Tile requests by layer and outcome; requests for unknown layers have an empty layer.");
  for (std::size_t l = 0; l <= names_.size(); ++l) {
    const LayerSeries& series = l < names_.size() ? *layers_[l] : *unknown_;
    std::string_view label = l < names_.size() ? std::string_view(layer_labels[l]) : "";
    for (std::size_t o = 0; o < kOutcomes; ++o) {
      auto outcome = static_cast<Outcome>(o);
      bool unknown_only = outcome == Outcome::UnknownLayer;
      if (l < names_.size() && unknown_only) continue;
      if (l == names_.size() && !unknown_only && outcome != Outcome::BadRequest) continue;
      fmt::format_to(Out(out), "quillmap_tile_requests_total{{layer=\"{}\",outcome=\"{}\"}} {}\n",
                     label, kOutcomeNames[o], series.requests(outcome));
    }
  }

  family(out, "quillmap_tile_request_duration_seconds", "histogram",
         "Time from the parsed request to the response, by outcome.");
  for (std::size_t o = 0; o < kOutcomes; ++o) {
    histogram_series(out, "quillmap_tile_request_duration_seconds",
                     fmt::format("outcome=\"{}\"", kOutcomeNames[o]), request_duration_[o]);
  }

  family(out, "quillmap_upstream_fetches_total", "counter",
         "Upstream fetches (up to three attempts each) by layer, upstream and the result of the "
         "last attempt.");
  for (std::size_t l = 0; l < names_.size(); ++l) {
    for (std::size_t u = 0; u < kUpstreams; ++u) {
      for (std::size_t r = 0; r < kFetchResults; ++r) {
        fmt::format_to(
            Out(out),
            "quillmap_upstream_fetches_total{{layer=\"{}\",upstream=\"{}\",result=\"{}\"}} {}\n",
            layer_labels[l], kUpstreamNames[u], kResultNames[r],
            layers_[l]->fetches(static_cast<Upstream>(u), static_cast<FetchResult>(r)));
      }
    }
  }
  family(out, "quillmap_upstream_attempts_total", "counter",
         "Upstream HTTP requests sent, retries included, by layer and upstream.");
  for (std::size_t l = 0; l < names_.size(); ++l) {
    for (std::size_t u = 0; u < kUpstreams; ++u) {
      fmt::format_to(
          Out(out), "quillmap_upstream_attempts_total{{layer=\"{}\",upstream=\"{}\"}} {}\n",
          layer_labels[l], kUpstreamNames[u], layers_[l]->attempts(static_cast<Upstream>(u)));
    }
  }
  family(out, "quillmap_upstream_fetch_duration_seconds", "histogram",
         "Duration of upstream fetches, retries and back-off pauses included.");
  for (std::size_t l = 0; l < names_.size(); ++l) {
    for (std::size_t u = 0; u < kUpstreams; ++u) {
      histogram_series(
          out, "quillmap_upstream_fetch_duration_seconds",
          fmt::format("layer=\"{}\",upstream=\"{}\"", layer_labels[l], kUpstreamNames[u]),
          layers_[l]->fetch_duration(static_cast<Upstream>(u)));
    }
  }

  auto per_layer = [&](std::string_view name, std::string_view type, std::string_view help,
                       auto value) {
    family(out, name, type, help);
    for (std::size_t l = 0; l < names_.size(); ++l) {
      fmt::format_to(Out(out), "{}{{layer=\"{}\"}} {}\n", name, layer_labels[l],
                     value(*layers_[l]));
    }
  };
  per_layer("quillmap_store_failures_total", "counter",
            "Fetched tiles whose file or row could not be stored (the tile was still served).",
            [](const LayerSeries& s) { return s.store_failures(); });
  per_layer("quillmap_access_update_failures_total", "counter",
            "Cache hits whose access time could not be recorded (the tile was still served).",
            [](const LayerSeries& s) { return s.access_update_failures(); });
  per_layer("quillmap_evicted_tiles_total", "counter", "Tiles deleted by eviction.",
            [](const LayerSeries& s) { return s.evicted_tiles(); });
  per_layer("quillmap_evicted_bytes_total", "counter",
            "Recorded bytes of the tiles deleted by eviction.",
            [](const LayerSeries& s) { return s.evicted_bytes(); });
  per_layer("quillmap_cache_limit_bytes", "gauge", "The configured size limit of each layer.",
            [&](const LayerSeries&) { return limit_bytes_; });

  std::vector<std::optional<LayerTotals>> totals;
  for (const auto& series : layers_) totals.push_back(series->totals());
  family(out, "quillmap_cache_bytes", "gauge",
         "Bytes of the layer's tiles as its metadata database records them.");
  for (std::size_t l = 0; l < names_.size(); ++l) {
    if (totals[l]) {
      fmt::format_to(Out(out), "quillmap_cache_bytes{{layer=\"{}\"}} {}\n", layer_labels[l],
                     non_negative(totals[l]->bytes));
    }
  }
  family(out, "quillmap_cache_tiles", "gauge", "Tiles the layer's metadata database records.");
  for (std::size_t l = 0; l < names_.size(); ++l) {
    if (totals[l]) {
      fmt::format_to(Out(out), "quillmap_cache_tiles{{layer=\"{}\"}} {}\n", layer_labels[l],
                     non_negative(totals[l]->tiles));
    }
  }

  family(out, "quillmap_open_connections", "gauge",
         "Open client connections of the tile listener.");
  fmt::format_to(Out(out), "quillmap_open_connections {}\n",
                 open_connections_.load(std::memory_order_relaxed));

  out += render_process_metrics();
  return out;
}

RequestTimer::RequestTimer(Registry* registry) : registry_(registry) {
  if (registry_ != nullptr) start_ = std::chrono::steady_clock::now();
}

RequestTimer::~RequestTimer() {
  if (registry_ == nullptr) return;
  LayerSeries* layer = layer_ != nullptr ? layer_ : &registry_->unknown_layer();
  layer->count_request(outcome_);
  registry_->observe_request(outcome_, std::chrono::steady_clock::now() - start_);
}

FetchTimer::FetchTimer(LayerSeries* layer, Upstream upstream) : layer_(layer), upstream_(upstream) {
  if (layer_ != nullptr) start_ = std::chrono::steady_clock::now();
}

FetchTimer::~FetchTimer() {
  if (layer_ == nullptr || attempts_ == 0) return;
  layer_->count_fetch(upstream_, result_, attempts_, std::chrono::steady_clock::now() - start_);
}

std::string render_process_metrics() {
  std::string out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  auto stat = read_text("/proc/self/stat");
  std::vector<std::string> fields = stat ? stat_fields(*stat) : std::vector<std::string>{};
  // proc(5): utime is field 14, stime 15, starttime 22; fields[0] is field 3.
  if (fields.size() > 19 && ticks > 0) {
    double cpu = (to_double(fields[11]) + to_double(fields[12])) / ticks;
    family(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.");
    fmt::format_to(Out(out), "process_cpu_seconds_total {}\n", number(cpu));
    if (auto boot = boot_time()) {
      family(out, "process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
      fmt::format_to(Out(out), "process_start_time_seconds {}\n",
                     number(*boot + to_double(fields[19]) / ticks));
    }
  }
  if (auto statm = read_text("/proc/self/statm")) {
    std::istringstream in(*statm);
    double size = 0;
    double resident = 0;
    if (in >> size >> resident) {
      family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
      fmt::format_to(Out(out), "process_virtual_memory_bytes {}\n", number(size * page));
      family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
      fmt::format_to(Out(out), "process_resident_memory_bytes {}\n", number(resident * page));
    }
  }
  std::error_code ec;
  std::size_t fds = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  if (!ec) {
    family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    fmt::format_to(Out(out), "process_open_fds {}\n", fds);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    fmt::format_to(
        Out(out), "process_max_fds {}\n",
        limit.rlim_cur == RLIM_INFINITY ? std::string("+Inf") : std::to_string(limit.rlim_cur));
  }
  return out;
}

std::string escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quillmap::metrics
