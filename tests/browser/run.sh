#!/usr/bin/env bash
# cors_allow_origin with real web map clients in headless Chromium: a Leaflet
# tile layer and a MapLibre GL JS raster source, on pages served from another
# loopback port than quillmap, in front of a fake tile upstream (serve.py). Each
# case loads a page and reads from its DOM how many tiles of the view loaded or
# failed; a screenshot of each lands in the cache directory. One more case loads
# the admin listener's status page with two layers and checks that it shows both,
# with their maps' tiles; when it passes, its screenshot becomes
# docs/status-page.png, which docs/operating.md shows.
#
#   tests/browser/run.sh [--quillmap BINARY]
#
# Installs chromium and libjs-leaflet (and npm when missing) from Debian and the
# pinned leaflet and maplibre-gl from the npm registry into
# $QUILLMAP_BROWSER_CACHE (default build/browser), once. Without --quillmap it
# builds build/release/quillmap.
# Exits 1 when a case does not end as expected.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/common.sh
root=$PWD

LEAFLET_VERSION=1.9.4
MAPLIBRE_VERSION=6.22.0

quillmap=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quillmap) quillmap=$2; shift 2 ;;
    *) echo "usage: $0 [--quillmap BINARY]" >&2; exit 2 ;;
  esac
done

cache=${QUILLMAP_BROWSER_CACHE:-build/browser}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

scripts/bootstrap.sh chromium libjs-leaflet
command -v npm >/dev/null || scripts/bootstrap.sh npm

installed_version() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' \
    "$cache/npm/node_modules/$1/package.json" 2>/dev/null || true
}
if [ "$(installed_version leaflet)" != "$LEAFLET_VERSION" ] ||
   [ "$(installed_version maplibre-gl)" != "$MAPLIBRE_VERSION" ]; then
  echo "browser: installing leaflet@$LEAFLET_VERSION maplibre-gl@$MAPLIBRE_VERSION" >&2
  mkdir -p "$cache/npm"
  npm install --prefix "$cache/npm" --no-save --no-audit --no-fund --ignore-scripts \
    --loglevel=error "leaflet@$LEAFLET_VERSION" "maplibre-gl@$MAPLIBRE_VERSION" >&2
fi

if [ -z "$quillmap" ]; then
  build_release -j 2 --target quillmap
  quillmap=build/release/quillmap
fi
quillmap=$(cd "$(dirname "$quillmap")" && pwd)/$(basename "$quillmap")

# Everything below talks to loopback only.
loopback_only
make_work_dir /tmp/quillmap-browser-XXXXXX

site=$work/site
mkdir -p "$site/lib"
for file in leaflet.html maplibre.html outcome.js; do ln -s "$root/tests/browser/$file" "$site/$file"; done
ln -s "$cache/npm/node_modules/leaflet/dist" "$site/lib/leaflet"
ln -s "$cache/npm/node_modules/maplibre-gl/dist" "$site/lib/maplibre-gl"

python3 -u tests/browser/serve.py "$site" > "$work/serve.out" &
pids+=($!)
for _ in $(seq 100); do [ "$(wc -l < "$work/serve.out")" -ge 2 ] && break; sleep 0.1; done
upstream_port=$(awk '$1 == "upstream" {print $2}' "$work/serve.out")
pages_port=$(awk '$1 == "pages" {print $2}' "$work/serve.out")
page_origin=http://127.0.0.1:$pages_port

quillmap_pid=""
# start_quillmap LINES [LAYERS]: quillmap on a free port with the given top-level
# lines (a cors_allow_origin line, or none), the layer osm and the further layer
# tables.
start_quillmap() {
  quillmap_port=$(free_port)
  cat > "$work/config.toml" <<TOML
bind_addr = "127.0.0.1:$quillmap_port"
cache_dir = "$work/cache"
max_cache_size_gb = 1
tile_ttl_days = 7
user_agent = "quillmap-browser-test"
eviction_interval_secs = 3600
$1
[layers.osm]
upstream_url = "http://127.0.0.1:$upstream_port/{z}/{x}/{y}.png"
${2:-}
[seed]
min_zoom = 0
max_zoom = 2
min_lat = -80
max_lat = 80
min_lon = -180
max_lon = 180
parallelism = 1
delay_ms = 0
TOML
  "$quillmap" -c "$work/config.toml" > "$work/quillmap.log" 2>&1 &
  quillmap_pid=$!
  pids+=("$quillmap_pid")
  wait_for_url_or_fail "http://127.0.0.1:$quillmap_port/health" 10 "quillmap did not start:" \
    "$work/quillmap.log"
}

stop_quillmap() {
  kill "$quillmap_pid"
  wait "$quillmap_pid" 2>/dev/null || true
}

rm -rf "$cache/screenshots"
mkdir -p "$cache/screenshots"
failures=0
# browse NAME URL WINDOW_SIZE [PROFILE]: headless Chromium with a profile of its
# own (or the named one, which keeps its HTTP cache from one run to the next)
# loads the URL; the DOM it ends with goes to $work/NAME.dom, the console to
# $work/NAME.log, a screenshot to $cache/screenshots/NAME.png.
browse() {
  local name=$1 url=$2 size=$3
  local profile=$work/profile-${4:-$name} shot=$cache/screenshots/$name.png
  rm -f "$shot"
  timeout 90 chromium --headless=new --no-sandbox --disable-gpu --enable-unsafe-swiftshader \
    --use-angle=swiftshader --disable-dev-shm-usage --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --no-proxy-server --user-data-dir="$profile" --window-size="$size" \
    --virtual-time-budget=20000 --timeout=60000 --enable-logging=stderr --v=0 \
    --screenshot="$shot" --dump-dom "$url" > "$work/$name.dom" 2> "$work/$name.log" || true
}

# run_case NAME PAGE QUERY EXPECT [PROFILE [WINDOW_SIZE]]: loads the page and
# checks its outcome. EXPECT "loads": every tile of the view loaded, no error,
# no CORS message on the console; "blocked": no tile loaded, and Chromium
# reports CORS blocking; "tiles": as "loads" but for the map reporting itself
# done (MapLibre's idle event, which does not always come within Chromium's
# virtual time budget here). The number of tiles the page asked for is left in
# $requested.
run_case() {
  local name=$1 page=$2 query=$3 expect=$4
  local tiles="http://127.0.0.1:$quillmap_port/tiles/osm/{z}/{x}/{y}.png"
  local url="$page_origin/$page?tiles=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$tiles")$query"
  browse "$name" "$url" "${6:-1024,768}" "${5:-}"
  local outcome cors_messages verdict=FAIL
  outcome=$(sed -n 's/.*<pre id="outcome">\([^<]*\)<\/pre>.*/\1/p' "$work/$name.dom" | head -1)
  cors_messages=$(grep -c "blocked by CORS policy" "$work/$name.log" || true)
  local loaded failed errors done
  done=$(sed -n 's/.*done=\([a-z]*\).*/\1/p' <<< "$outcome")
  requested=$(sed -n 's/.*requested=\([0-9]*\).*/\1/p' <<< "$outcome")
  loaded=$(sed -n 's/.*loaded=\([0-9]*\).*/\1/p' <<< "$outcome")
  failed=$(sed -n 's/.*failed=\([0-9]*\).*/\1/p' <<< "$outcome")
  errors=$(sed -n 's/.*errors=\([0-9]*\).*/\1/p' <<< "$outcome")
  if [ "$expect" = loads ] || [ "$expect" = tiles ]; then
    { [ "$done" = true ] || [ "$expect" = tiles ]; } && [ "${requested:-0}" -ge 4 ] && [ "$loaded" = "$requested" ] &&
      [ "$failed" = 0 ] && [ "$errors" = 0 ] && [ "$cors_messages" = 0 ] && verdict=ok
  else
    [ "${requested:-0}" -ge 1 ] && [ "$loaded" = 0 ] && [ "$cors_messages" -ge 1 ] && verdict=ok
  fi
  printf '%-4s %-32s expect %-7s | %s | console CORS errors: %s\n' \
    "$verdict" "$name" "$expect" "${outcome:-no outcome in the page}" "$cors_messages"
  if [ "$verdict" != ok ]; then
    failures=$((failures + 1))
    grep -iE "error|cors" "$work/$name.log" | head -5 | sed 's/^/     console: /' || true
  fi
}

echo "chromium: $(chromium --version 2>/dev/null | head -1); leaflet $LEAFLET_VERSION; maplibre-gl $MAPLIBRE_VERSION"
echo "pages on $page_origin, fake upstream on 127.0.0.1:$upstream_port"

# check CONFIG_LINE NAME LEAFLET CROSSORIGIN MAPLIBRE HEADER: quillmap with the
# configuration line, and what each client set-up must do: plain Leaflet,
# Leaflet with crossOrigin, MapLibre, MapLibre adding a request header.
check() {
  start_quillmap "$1"
  echo "== ${1:-without cors_allow_origin}"
  run_case "$2-leaflet" leaflet.html "" "$3"
  run_case "$2-leaflet-crossorigin" leaflet.html "&crossOrigin=1" "$4"
  run_case "$2-maplibre" maplibre.html "" "$5"
  run_case "$2-maplibre-header" maplibre.html "&header=1" "$6"
  stop_quillmap
}

check 'cors_allow_origin = "*"' star loads loads loads loads
check "cors_allow_origin = [\"https://maps.example.org\", \"$page_origin\"]" listed \
  loads loads loads loads
check 'cors_allow_origin = "https://maps.example.org"' other-origin loads blocked blocked blocked
check "" none loads blocked blocked blocked

# conditional_requests with the browser's own cache: MapLibre loads a view of
# zoom 3, then Chromium starts again on the same profile and loads it again
# asking to revalidate every tile (cache: 'no-cache', as a reload does). The
# browser then sends If-None-Match with the ETag it kept, and quillmap's metrics
# must count a 304 for every tile request of the second load (MapLibre may ask
# for a tile more than once) and none for the first.
not_modified() {
  curl -fs "http://127.0.0.1:$metrics_port/metrics" |
    awk '$1 == "quillmap_not_modified_total{layer=\"osm\"}" {print $2}'
}
tile_requests() {
  curl -fs "http://127.0.0.1:$metrics_port/metrics" |
    awk '$1 ~ /^quillmap_tile_requests_total\{layer="osm",/ {n += $2} END {print n + 0}'
}
revalidation() {
  local first second before after asked_before asked verdict=FAIL
  metrics_port=$(free_port)
  rm -rf "$work/cache"
  start_quillmap "cors_allow_origin = \"*\"
conditional_requests = true
metrics_bind_addr = \"127.0.0.1:$metrics_port\""
  echo "== conditional_requests = true: a load, then a reload that revalidates"
  for _ in $(seq 100); do [ -n "$(not_modified)" ] && break; sleep 0.1; done
  run_case revalidate-first maplibre.html "&zoom=3" tiles revalidate 1280,1024
  first=$requested
  before=$(not_modified)
  asked_before=$(tile_requests)
  run_case revalidate-reload maplibre.html "&zoom=3&revalidate=1" tiles revalidate 1280,1024
  second=$requested
  after=$(not_modified)
  asked=$(($(tile_requests) - asked_before))
  [ "${first:-0}" -ge 16 ] && [ "${second:-0}" -ge 16 ] && [ "$before" = 0 ] &&
    [ "$asked" -ge "$second" ] && [ "$after" = "$asked" ] && verdict=ok
  printf '%-4s %-32s expect %-7s | first load %s tiles, %s 304s; reload %s tiles, %s requests, %s 304s\n' \
    "$verdict" revalidate-304 304s "${first:-?}" "${before:-?}" "${second:-?}" "$asked" "${after:-?}"
  [ "$verdict" = ok ] || failures=$((failures + 1))
  stop_quillmap
}
revalidation

# The admin listener's status page (GET /) with two layers: a card per layer with
# its figures and a Leaflet map (Debian's libjs-leaflet) of tiles the admin
# listener serves itself. The page counts in attributes of <body> the cards it
# rendered, the map tiles that loaded or failed and the failed reads of /layers.
status_page() {
  local name=status-page admin_port admin layer tile answer warmed=0 expired=0
  admin_port=$(free_port)
  admin=http://127.0.0.1:$admin_port
  # An empty cache, so that the figures count this case's requests only.
  rm -rf "$work/cache"
  start_quillmap "admin_bind_addr = \"127.0.0.1:$admin_port\"
refresh_stale_in_background = true" "[layers.topo]
upstream_url = \"http://127.0.0.1:$upstream_port/topo/{z}/{x}/{y}.png\""
  echo "== status page: layers osm and topo, admin_bind_addr"
  wait_for_url "$admin/layers" 10 || true
  # Figures other than zero: zooms 0 and 1 fetched (misses), two of their tiles
  # asked again (hits), then one expired and asked again (a stale answer).
  for layer in osm topo; do
    for tile in 0/0/0 1/0/0 1/1/0 1/0/1 1/1/1 0/0/0 1/1/1 expire 1/1/1; do
      if [ "$tile" = expire ]; then
        answer=$(curl -fs -X POST -H 'X-Quillmap-Admin: 1' --data-binary $'1/1/1\n' \
          "$admin/layers/$layer/expire" || true)
        if [ "$answer" = "{\"layer\":\"$layer\",\"selected\":1,\"expired\":1}" ]; then
          expired=$((expired + 1))
        else
          echo "     expire on $layer answered: ${answer:-nothing}"
        fi
      elif curl -fs -o /dev/null "http://127.0.0.1:$quillmap_port/tiles/$layer/$tile.png"; then
        warmed=$((warmed + 1))
      fi
    done
  done
  [ "$warmed" = 16 ] || echo "     warming: $warmed of 16 tile requests answered"
  browse "$name" "$admin/" 1280,900
  local body layers loaded failed errors sections outcome cors_messages verdict=FAIL
  body=$(grep -o '<body[^>]*>' "$work/$name.dom" | head -1 || true)
  layers=$(sed -n 's/.* data-layers="\([0-9]*\)".*/\1/p' <<< "$body")
  loaded=$(sed -n 's/.* data-tiles-loaded="\([0-9]*\)".*/\1/p' <<< "$body")
  failed=$(sed -n 's/.* data-tiles-failed="\([0-9]*\)".*/\1/p' <<< "$body")
  errors=$(sed -n 's/.* data-errors="\([0-9]*\)".*/\1/p' <<< "$body")
  sections=$(grep -o 'data-layer="[^"]*"' "$work/$name.dom" | cut -d'"' -f2 | paste -sd, - || true)
  cors_messages=$(grep -c "blocked by CORS policy" "$work/$name.log" || true)
  outcome="layers=${layers:-?} sections=${sections:-none}"
  outcome+=" tiles loaded=${loaded:-?} failed=${failed:-?} errors=${errors:-?}"
  [ "$warmed" = 16 ] && [ "$expired" = 2 ] && [ "$layers" = 2 ] &&
    grep -q 'data-layer="osm"' "$work/$name.dom" && grep -q 'data-layer="topo"' "$work/$name.dom" &&
    [ "${loaded:-0}" -ge 4 ] && [ "$failed" = 0 ] && [ "$errors" = 0 ] &&
    [ -s "$cache/screenshots/$name.png" ] && verdict=ok
  printf '%-4s %-32s expect %-7s | %s | console CORS errors: %s\n' \
    "$verdict" "$name" loads "$outcome" "$cors_messages"
  if [ "$verdict" = ok ]; then
    cp "$cache/screenshots/$name.png" docs/status-page.png
  else
    failures=$((failures + 1))
    grep -iE "error|uncaught" "$work/$name.log" | head -5 | sed 's/^/     console: /' || true
  fi
  stop_quillmap
}
status_page

echo "screenshots: $cache/screenshots/*.png"
if [ "$failures" -gt 0 ]; then
  echo "browser check: $failures case(s) failed" >&2
  exit 1
fi
echo "browser check: every case as expected"
