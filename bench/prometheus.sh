#!/usr/bin/env bash
# Scrapes quillmap's metrics listener with a real Prometheus server, all on
# loopback: starts a static tile upstream (python3 -m http.server), quillmap with
# metrics_bind_addr and Prometheus scraping it every second, sends a few tile
# requests (misses, hits, a 404), waits until Prometheus has scraped, queries
# counters through its HTTP API, prints the answers and stops everything it
# started. Exits 1 when a query does not give the expected value.
#   bench/prometheus.sh [--quillmap BINARY]    (default: builds build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/common.sh
root=$(pwd)
scripts/bootstrap.sh prometheus

quillmap=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quillmap) quillmap=$2; shift 2 ;;
    *) echo "usage: bench/prometheus.sh [--quillmap BINARY]" >&2; exit 2 ;;
  esac
done
if [ -z "$quillmap" ]; then
  build_release -j 2 --target quillmap
  quillmap=$root/build/release/quillmap
fi
loopback_only
make_work_dir /tmp/quillmap-prometheus.XXXXXX

upstream_port=$(free_port)
tile_port=$(free_port)
metrics_port=$(free_port)
prometheus_port=$(free_port)

mkdir -p "$work/tiles/3/4"
for y in 1 2 3; do head -c 2000 /dev/urandom > "$work/tiles/3/4/$y.png"; done
python3 -m http.server "$upstream_port" --bind 127.0.0.1 --directory "$work/tiles" \
  >"$work/upstream.log" 2>&1 &
pids+=($!)

cat > "$work/quillmap.toml" <<EOF
metrics_bind_addr = "127.0.0.1:$metrics_port"
bind_addr = "127.0.0.1:$tile_port"
cache_dir = "$work/cache"
max_cache_size_gb = 1
tile_ttl_days = 7
user_agent = "quillmap-prometheus-check"
eviction_interval_secs = 3600
[layers.osm]
upstream_url = "http://127.0.0.1:$upstream_port/{z}/{x}/{y}.png"
[seed]
min_zoom = 0
max_zoom = 0
min_lat = 0
max_lat = 0
min_lon = 0
max_lon = 0
parallelism = 1
delay_ms = 0
EOF
NO_COLOR=1 "$quillmap" -c "$work/quillmap.toml" >"$work/quillmap.log" 2>&1 &
pids+=($!)

cat > "$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: quillmap
    static_configs:
      - targets: ["127.0.0.1:$metrics_port"]
EOF
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus.log" 2>&1 &
pids+=($!)

wait_for_url_or_fail "http://127.0.0.1:$tile_port/health" 20
wait_for_url_or_fail "http://127.0.0.1:$metrics_port/metrics" 20
wait_for_url_or_fail "http://127.0.0.1:$prometheus_port/-/ready" 20

for y in 1 2 3; do curl -fsS -o /dev/null "http://127.0.0.1:$tile_port/tiles/osm/3/4/$y.png"; done
for _ in 1 2 3 4 5; do
  for y in 1 2 3; do curl -fsS -o /dev/null "http://127.0.0.1:$tile_port/tiles/osm/3/4/$y.png"; done
done
curl -sS -o /dev/null "http://127.0.0.1:$tile_port/tiles/osm/3/5/1.png"
echo "sent 3 misses, 15 hits and 1 request for a tile the upstream lacks"

query() {  # query PROMQL: the API's answer
  curl -fsS --get "http://127.0.0.1:$prometheus_port/api/v1/query" --data-urlencode "query=$1"
}
value_of() {  # value_of JSON: the first sample's value, or nothing
  python3 -c 'import json, sys; r = json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")'
}

# A sample scraped after the requests: wait until Prometheus sees every hit.
hits=""
for _ in $(seq 60); do
  hits=$(query 'quillmap_tile_requests_total{layer="osm",outcome="hit"}' | value_of)
  [ "$hits" = 15 ] && break
  sleep 0.5
done

status=0
check() {  # check PROMQL EXPECTED
  answer=$(query "$1")
  echo "query: $1"
  echo "answer: $answer"
  got=$(value_of <<<"$answer")
  if [ "$got" != "$2" ]; then
    echo "expected $2, got '${got}'" >&2
    status=1
  fi
}
check 'up{job="quillmap"}' 1
check 'quillmap_tile_requests_total{layer="osm",outcome="hit"}' 15
check 'quillmap_tile_requests_total{layer="osm",outcome="fetched"}' 3
check 'quillmap_upstream_fetches_total{layer="osm",upstream="primary",result="404"}' 1
check 'sum(quillmap_tile_request_duration_seconds_count)' 19
echo "scrape targets:"
curl -fsS "http://127.0.0.1:$prometheus_port/api/v1/targets" |
  python3 -c 'import json, sys
for t in json.load(sys.stdin)["data"]["activeTargets"]:
    print(" ", t["scrapeUrl"], t["health"], "last error:", repr(t["lastError"]))'
[ $status -eq 0 ] && echo "OK: Prometheus scraped quillmap's metrics" || echo "FAILED" >&2
exit $status
