/*
 * Supplies a constant HTML page and the JSON figures that the page's script polls. For the
 * figures, layers_status_json goes through the layers by name, awaits each one's stored totals,
 * then folds its request counters and last eviction pass into one object per layer. The script
 * reads those keys by name, so renaming a key, or changing where null may stand, means changing
 * the page text as well.
 */
#include "admin/status_page.hpp"

#include <algorithm>
#include <vector>

#include <boost/json.hpp>

#include "storage/layer_totals.hpp"

namespace quillmap {
namespace {

namespace json = boost::json;
using metrics::FetchResult;
using metrics::Outcome;
using metrics::Upstream;

// One layer's counters folded into the four numbers shown; the zero defaults are what a layer
// without a metrics series reports.
struct RequestFigures {
  std::uint64_t hits = 0, misses = 0, stale = 0, upstream_failures = 0;
};

RequestFigures request_figures(const metrics::LayerSeries* series) {
  RequestFigures figures;
  if (series == nullptr) return figures;
  figures.hits = series->requests(Outcome::Hit);
  // Three outcomes count as a miss, so 5 fetched, 2 not found and 1 unavailable give 8.
  figures.misses = series->requests(Outcome::Fetched) + series->requests(Outcome::NotFound) +
                   series->requests(Outcome::Unavailable);
  figures.stale = series->requests(Outcome::Stale) + series->requests(Outcome::Refreshing);
  // Sums six counters, three failed results for each of two upstreams: 3 rate-limited primary
  // fetches and 2 unanswered fallback fetches give 5. These are fetches, not requests, so the sum
  // need not match the misses.
  for (Upstream upstream : {Upstream::Primary, Upstream::Fallback}) {
    for (FetchResult result :
         {FetchResult::RateLimited, FetchResult::OtherStatus, FetchResult::NoResponse}) {
      figures.upstream_failures += series->fetches(upstream, result);
    }
  }
  return figures;
}

// A pass with an error still reports its time and counts beside it; only the absence of a pass
// makes the whole value null, which the page shows as "none yet".
json::value eviction_json(const std::optional<EvictionPass>& pass) {
  if (!pass) return nullptr;
  json::object object{{"finished_at", pass->finished_at},
                      {"evicted", pass->evicted},
                      {"freed_bytes", pass->freed_bytes}};
  // An empty error text goes out as null; the page tests this key to choose between the failure
  // line and the evicted counts.
  object["error"] = pass->error.empty() ? json::value(nullptr) : json::value(pass->error);
  return object;
}

// The script runs poll, refresh and render in turn. refresh catches its own errors, so a failed
// fetch shows the banner, leaves the earlier figures in place and does not stop the polling.
// render builds a layer's section and map once, keyed by name in state.maps, and later replaces
// only the figures, so a map keeps its position and zoom between polls. The bar's share is capped
// at 1: 5 GiB of 10 GiB gives 50.0 %, and from 95 % the colour changes.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quillmap status</title>
<link rel="stylesheet" href="/leaflet/leaflet.css">
<script src="/leaflet/leaflet.js"></script>
<style>
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: #1d2330; background: #f3f4f7; }
header { padding: 14px 24px; background: #1d2330; color: #fff; display: flex; gap: 24px; align-items: baseline; }
header h1 { margin: 0; font-size: 18px; }
header span { color: #aab2c5; }
main { display: grid; grid-template-columns: repeat(auto-fill, minmax(440px, 1fr)); gap: 16px; padding: 16px 24px; }
section { background: #fff; border-radius: 8px; box-shadow: 0 1px 3px rgba(0,0,0,.12); overflow: hidden; }
section h2 { margin: 0; padding: 12px 16px 4px; font-size: 16px; }
.figures { padding: 4px 16px 12px; }
.bar { height: 10px; background: #e3e6ee; border-radius: 5px; overflow: hidden; margin: 6px 0 4px; }
.bar div { height: 100%; background: #3a7bd5; }
.bar div.full { background: #d9822b; }
table { border-collapse: collapse; width: 100%; margin-top: 8px; }
td { padding: 2px 0; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
.muted { color: #6b7385; }
.map { height: 300px; border-top: 1px solid #e3e6ee; }
#error { display: none; margin: 16px 24px 0; padding: 10px 14px; background: #fbe3e3; border-radius: 6px; }
</style>
</head>
<body>
<header><h1>quillmap</h1><span id="uptime"></span><span id="updated"></span></header>
<div id="error"></div>
<main id="layers"></main>
<script>
'use strict';
const state = {maps: new Map(), tiles: {loaded: 0, failed: 0}, errors: 0};
const body = document.body;

function mark() {
  body.dataset.layers = String(state.maps.size);
  body.dataset.tilesLoaded = String(state.tiles.loaded);
  body.dataset.tilesFailed = String(state.tiles.failed);
  body.dataset.errors = String(state.errors);
}

function bytes(n) {
  if (n === null || n === undefined) return '…';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? String(n) : n.toFixed(1)) + ' ' + units[i];
}

function count(n) { return n === null || n === undefined ? '…' : n.toLocaleString('en'); }

function ago(seconds) {
  const s = Math.max(0, Math.round(Date.now() / 1000 - seconds));
  if (s < 120) return s + ' s ago';
  if (s < 7200) return Math.round(s / 60) + ' min ago';
  return Math.round(s / 3600) + ' h ago';
}

function element(tag, attributes, text) {
  const node = document.createElement(tag);
  Object.assign(node, attributes || {});
  if (text !== undefined) node.textContent = text;
  return node;
}

function row(table, label, value) {
  const tr = element('tr');
  tr.append(element('td', {}, label), element('td', {className: 'n'}, value));
  table.append(tr);
}

function eviction(pass) {
  if (!pass) return 'none yet';
  if (pass.error) return 'failed ' + ago(pass.finished_at) + ': ' + pass.error;
  return ago(pass.finished_at) + ': ' + count(pass.evicted) + ' tiles, ' + bytes(pass.freed_bytes);
}

function addMap(layer, container) {
  if (typeof L === 'undefined') {
    container.append(element('div', {className: 'figures muted'}, 'Leaflet is not installed: no map.'));
    return null;
  }
  const div = element('div', {className: 'map'});
  container.append(div);
  // Fractional zooms let the first view fill the map, whatever the box.
  const map = L.map(div, {attributionControl: false, fadeAnimation: false, maxZoom: 19, zoomSnap: 0.25});
  const [w, s, e, n] = layer.seed_box;
  if (e > w && n > s) map.fitBounds([[s, w], [n, e]]); else map.setView([20, 0], 1);
  const tiles = L.tileLayer('/tiles/' + encodeURIComponent(layer.name) + '/{z}/{x}/{y}.png',
                            {maxZoom: 19});
  tiles.on('tileload', () => { state.tiles.loaded++; mark(); });
  tiles.on('tileerror', () => { state.tiles.failed++; mark(); });
  tiles.addTo(map);
  return map;
}

function render(status) {
  document.getElementById('uptime').textContent = 'up since ' + new Date(status.started_at * 1000).toLocaleString();
  document.getElementById('updated').textContent = 'updated ' + new Date().toLocaleTimeString();
  const main = document.getElementById('layers');
  for (const layer of status.layers) {
    let entry = state.maps.get(layer.name);
    if (!entry) {
      const section = element('section');
      section.dataset.layer = layer.name;
      section.append(element('h2', {}, layer.name));
      const figures = element('div', {className: 'figures'});
      section.append(figures);
      main.append(section);
      entry = {figures, map: null};
      state.maps.set(layer.name, entry);
      entry.map = addMap(layer, section);
    }
    const share = layer.bytes === null ? 0 : Math.min(1, layer.bytes / Math.max(1, layer.max_bytes));
    entry.figures.replaceChildren();
    entry.figures.append(element('div', {className: 'muted'},
        bytes(layer.bytes) + ' of ' + bytes(layer.max_bytes) + ' (' + (share * 100).toFixed(1) + ' %)'));
    const bar = element('div', {className: 'bar'});
    const fill = element('div', {className: share >= 0.95 ? 'full' : ''});
    // Any use at all shows as a sliver, so that the bar reads as a gauge.
    fill.style.width = (share > 0 ? Math.max(share * 100, 0.5) : 0).toFixed(1) + '%';
    bar.append(fill);
    entry.figures.append(bar);
    const table = element('table');
    row(table, 'tiles cached', count(layer.tiles));
    row(table, 'hits', count(layer.hits));
    row(table, 'misses', count(layer.misses));
    row(table, 'stale answers', count(layer.stale));
    row(table, 'upstream failures', count(layer.upstream_failures));
    row(table, 'last eviction pass', eviction(layer.last_eviction));
    entry.figures.append(table);
  }
  mark();
}

async function refresh() {
  const banner = document.getElementById('error');
  try {
    const answer = await fetch('/layers', {cache: 'no-store'});
    if (!answer.ok) throw new Error('GET /layers answered ' + answer.status);
    render(await answer.json());
    banner.style.display = 'none';
  } catch (e) {
    state.errors++;
    mark();
    banner.textContent = 'Cannot read the figures: ' + e.message;
    banner.style.display = 'block';
  }
}

// The next poll starts 5 s after the last answer, never while one is awaited.
async function poll() {
  await refresh();
  setTimeout(poll, 5000);
}

mark();
poll();
</script>
</body>
</html>
)html";

}  // namespace

// The view points at a string literal, so it stays valid for the life of the program.
std::string_view status_page_html() {
  return kPage;
}

// state is held by reference across the awaits below, so the caller must keep it alive until the
// coroutine finishes. Layers are read one after another, so their figures belong to slightly
// different moments.
boost::asio::awaitable<std::string> layers_status_json(const AppState& state,
                                                       std::int64_t started_at) {
  // Names are copied out and sorted so that the answer's order does not depend on the map's; the
  // page adds sections in the order it first meets them.
  std::vector<std::string> names;
  for (const auto& [name, layer] : *state.layers) names.push_back(name);
  std::ranges::sort(names);
  // This one limit is reported as max_bytes for every layer, and the page compares each layer's
  // bytes with it separately, not their sum.
  const std::uint64_t limit = eviction_byte_limit(state.config->max_cache_size_gb);
  const SeedConfig& seed = state.config->seed;
  json::array layers;
  for (const std::string& name : names) {
    // at() throws for a missing name, so the map must keep these entries while the coroutine is
    // suspended.
    const LayerState& layer = *state.layers->at(name);
    Result<LayerTotals> totals = co_await layer.db->recorded_totals();
    RequestFigures figures = request_figures(layer.metrics);
    json::object object{{"name", name}};
    // Totals that could not be read become null rather than 0, so the page shows "…" instead of an
    // empty cache; the layer's other figures still go out.
    object["tiles"] = totals ? json::value(non_negative(totals->tiles)) : json::value(nullptr);
    object["bytes"] = totals ? json::value(non_negative(totals->bytes)) : json::value(nullptr);
    object["max_bytes"] = limit;
    object["hits"] = figures.hits;
    object["misses"] = figures.misses;
    object["stale"] = figures.stale;
    object["upstream_failures"] = figures.upstream_failures;
    object["last_eviction"] = eviction_json(layer.last_eviction->get());
    // The same box goes out for every layer. The page fits its map to it only when east exceeds
    // west and north exceeds south; four zeros, for example, give the wide default view instead.
    object["seed_box"] = json::array{seed.min_lon, seed.min_lat, seed.max_lon, seed.max_lat};
    layers.push_back(std::move(object));
  }
  json::object status{{"started_at", started_at}, {"layers", std::move(layers)}};
  co_return json::serialize(status);
}

}  // namespace quillmap
