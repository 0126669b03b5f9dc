/*
 * Turns the counters of a Registry into one text string, a metric family at a time. write_family()
 * opens each family, and its samples are appended straight after it, because the text format wants
 * a family's lines in one uninterrupted group; that is why the same layers are looped over again
 * and again. Layers are addressed by index, and the same index picks the name, its escaped label
 * and its LayerSeries. Enum values likewise double as indexes into the name tables. Nothing is
 * cached between calls, and the registry is only read.
 */
#include "metrics/exposition.hpp"

#include <array>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "metrics/process_metrics.hpp"
#include "metrics/text_format.hpp"

namespace quillmap::metrics {
namespace {

using Out = std::back_insert_iterator<std::string>;

// Indexed by the numeric value of Outcome, so the order must follow the enum: Refreshing is 9 and
// picks "refreshing". If kOutcomes grows without a name being added here, the code still compiles
// and the new outcome gets an empty label.
constexpr std::array<std::string_view, kOutcomes> kOutcomeNames = {
    "hit",         "fetched",  "stale",         "not_found", "unavailable",
    "bad_request", "db_error", "unknown_layer", "abandoned", "refreshing"};
constexpr std::array<std::string_view, kUpstreams> kUpstreamNames = {"primary", "fallback"};
// In the order of Refresh, which also indexes it.
constexpr std::array<std::string_view, kRefreshResults> kRefreshNames = {"started", "succeeded",
                                                                         "failed", "no_slot"};
// In the order of FetchResult, not of the status codes, hence "304" at the end. "200" stands for
// any 2xx whose body arrived whole.
constexpr std::array<std::string_view, kFetchResults> kResultNames = {
    "200", "404", "429", "other_status", "no_response", "304"};

}  // namespace

std::string exposition(const Registry& registry) {
  const std::vector<std::string>& names = registry.layer_names();
  std::string out;
  // A starting capacity to spare regrowth, not a limit: three layers reserve 16384 + 3 * 8192 =
  // 40960 bytes, and a longer text simply grows the string.
  out.reserve(16384 + names.size() * 8192);
  std::vector<std::string> layer_labels;
  // Escaped once here because each name recurs in many samples. The vector must stay unchanged
  // after this loop, as the request samples take views into it.
  for (const std::string& name : names) layer_labels.push_back(escape_label(name));

  write_family(
      out, "quillmap_tile_requests_total", "counter",
      "Tile requests by layer and outcome; requests for unknown layers have an empty layer.");
  // Runs one step past the last layer on purpose: with two layers, 0 and 1 are the configured ones
  // and 2 is unknown_layer(), written with an empty label.
  for (std::size_t l = 0; l <= names.size(); ++l) {
    const LayerSeries& series = l < names.size() ? registry.layer(l) : registry.unknown_layer();
    std::string_view label = l < names.size() ? std::string_view(layer_labels[l]) : "";
    for (std::size_t o = 0; o < kOutcomes; ++o) {
      auto outcome = static_cast<Outcome>(o);
      bool unknown_only = outcome == Outcome::UnknownLayer;
      // Leaves out combinations that have no meaning: a configured layer is never unknown, and the
      // unknown layer can only end as UnknownLayer or BadRequest. Two layers thus give 2 * 9 + 2 =
      // 20 samples. A new outcome that can occur without a layer must be let through here, or its
      // count stays invisible.
      if (l < names.size() && unknown_only) continue;
      if (l == names.size() && !unknown_only && outcome != Outcome::BadRequest) continue;
      fmt::format_to(Out(out), "quillmap_tile_requests_total{{layer=\"{}\",outcome=\"{}\"}} {}\n",
                     label, kOutcomeNames[o], series.requests(outcome));
    }
  }

  write_family(out, "quillmap_tile_request_duration_seconds", "histogram",
               "Time from the parsed request to the response, by outcome.");
  // Split by outcome only, over all layers together, which keeps the number of bucket series
  // independent of the number of layers.
  for (std::size_t o = 0; o < kOutcomes; ++o) {
    write_histogram(out, "quillmap_tile_request_duration_seconds",
                    fmt::format("outcome=\"{}\"", kOutcomeNames[o]),
                    registry.request_duration(static_cast<Outcome>(o)));
  }

  write_family(
      out, "quillmap_upstream_fetches_total", "counter",
      "Upstream fetches (up to three attempts each) by layer, upstream and the result of the "
      "last attempt.");
  // Stops at the configured layers. Combinations still at zero are written too, so each layer
  // always has 2 * 6 = 12 samples.
  for (std::size_t l = 0; l < names.size(); ++l) {
    for (std::size_t u = 0; u < kUpstreams; ++u) {
      for (std::size_t r = 0; r < kFetchResults; ++r) {
        fmt::format_to(
            Out(out),
            "quillmap_upstream_fetches_total{{layer=\"{}\",upstream=\"{}\",result=\"{}\"}} {}\n",
            layer_labels[l], kUpstreamNames[u], kResultNames[r],
            registry.layer(l).fetches(static_cast<Upstream>(u), static_cast<FetchResult>(r)));
      }
    }
  }
  // Differs from the fetches above once there are retries: a fetch answered 429, 429 and then 200
  // adds one to result="200" there and three here.
  write_family(out, "quillmap_upstream_attempts_total", "counter",
               "Upstream HTTP requests sent, retries included, by layer and upstream.");
  for (std::size_t l = 0; l < names.size(); ++l) {
    for (std::size_t u = 0; u < kUpstreams; ++u) {
      fmt::format_to(
          Out(out), "quillmap_upstream_attempts_total{{layer=\"{}\",upstream=\"{}\"}} {}\n",
          layer_labels[l], kUpstreamNames[u], registry.layer(l).attempts(static_cast<Upstream>(u)));
    }
  }
  write_family(out, "quillmap_upstream_fetch_duration_seconds", "histogram",
               "Duration of upstream fetches, retries and back-off pauses included.");
  for (std::size_t l = 0; l < names.size(); ++l) {
    for (std::size_t u = 0; u < kUpstreams; ++u) {
      write_histogram(
          out, "quillmap_upstream_fetch_duration_seconds",
          fmt::format("layer=\"{}\",upstream=\"{}\"", layer_labels[l], kUpstreamNames[u]),
          registry.layer(l).fetch_duration(static_cast<Upstream>(u)));
    }
  }

  // Writes a whole family with one sample per configured layer; value is any callable that takes
  // the LayerSeries and returns the number to print. Families with a second label need their own
  // loops.
  auto per_layer = [&](std::string_view name, std::string_view type, std::string_view help,
                       auto value) {
    write_family(out, name, type, help);
    for (std::size_t l = 0; l < names.size(); ++l) {
      fmt::format_to(Out(out), "{}{{layer=\"{}\"}} {}\n", name, layer_labels[l],
                     value(registry.layer(l)));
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
  write_family(out, "quillmap_background_refreshes_total", "counter",
               "Background refreshes of stale tiles (refresh_stale_in_background) by layer and "
               "what became of them; no_slot: not started, every slot was taken.");
  for (std::size_t l = 0; l < names.size(); ++l) {
    for (std::size_t r = 0; r < kRefreshResults; ++r) {
      fmt::format_to(
          Out(out), "quillmap_background_refreshes_total{{layer=\"{}\",result=\"{}\"}} {}\n",
          layer_labels[l], kRefreshNames[r], registry.layer(l).refreshes(static_cast<Refresh>(r)));
    }
  }
  per_layer("quillmap_not_modified_total", "counter",
            "Tile answers that were 304 Not Modified (conditional_requests); each request also "
            "counts in quillmap_requests_total under its outcome.",
            [](const LayerSeries& s) { return s.not_modified(); });
  // The limit is one registry-wide number, so the series argument is ignored; repeating it under
  // each layer label lets a query divide a layer's bytes by its limit.
  per_layer("quillmap_cache_limit_bytes", "gauge", "The configured size limit of each layer.",
            [&](const LayerSeries&) { return registry.limit_bytes(); });

  // Each source is asked once and its answer kept for both families below, so a layer's bytes and
  // tiles come from the same reading and are either both present or both absent.
  std::vector<std::optional<LayerTotals>> totals;
  for (std::size_t l = 0; l < names.size(); ++l) totals.push_back(registry.layer(l).totals());
  write_family(out, "quillmap_cache_bytes", "gauge",
               "Bytes of the layer's tiles as its metadata database records them.");
  for (std::size_t l = 0; l < names.size(); ++l) {
    // Totals not known yet leave the sample out; a 0 would read as an empty cache.
    if (totals[l]) {
      fmt::format_to(Out(out), "quillmap_cache_bytes{{layer=\"{}\"}} {}\n", layer_labels[l],
                     non_negative(totals[l]->bytes));
    }
  }
  write_family(out, "quillmap_cache_tiles", "gauge",
               "Tiles the layer's metadata database records.");
  for (std::size_t l = 0; l < names.size(); ++l) {
    if (totals[l]) {
      fmt::format_to(Out(out), "quillmap_cache_tiles{{layer=\"{}\"}} {}\n", layer_labels[l],
                     non_negative(totals[l]->tiles));
    }
  }

  write_family(out, "quillmap_open_connections", "gauge",
               "Open client connections of the tile listener.");
  fmt::format_to(Out(out), "quillmap_open_connections {}\n", registry.open_connections());

  write_family(out, "quillmap_admin_refusals_total", "counter",
               "Requests the admin listener refused (a foreign Host, a cross-site request, a "
               "missing admin token or header), by reason.");
  // The index ties a label to its counter. Registry holds those counters in an array with its own
  // size of five, and admin_refusals() does not check the index, so a further label needs that
  // array enlarged as well.
  for (std::size_t i = 0; i < kAdminRefusalLabels.size(); ++i) {
    fmt::format_to(Out(out), "quillmap_admin_refusals_total{{reason=\"{}\"}} {}\n",
                   kAdminRefusalLabels[i], registry.admin_refusals(i));
  }

  write_family(out, "quillmap_log_lines_dropped_total", "counter",
               "Log lines dropped because standard output did not take them in time.");
  // Comes from the logger rather than the registry, so it does not depend on which Registry is
  // passed in.
  fmt::format_to(Out(out), "quillmap_log_lines_dropped_total {}\n", log::dropped_lines());

  // Brings its own family headers, so it has to follow a finished family; it may be shorter when a
  // /proc file cannot be read.
  out += render_process_metrics();
  return out;
}

}  // namespace quillmap::metrics
