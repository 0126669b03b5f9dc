#!/usr/bin/env bash
# Figures of quillmap-seed --export and --import: a region of about 21,600 tiles
# (zooms 8-14 of 7.0,47.0,10.2,48.6) with tiles sized like real map tiles
# (tests/gis/upstream.py sized, median about 12 KB), parallelism 32, no delay.
#
#   bench/packages.sh [--quillmap BINARY] [--seed BINARY]
#
# Prints, for an export that fetches every tile, an export of cached tiles
# through the tile route, one with --cached-only, and an import into an empty
# service: the seeder's summary line and peak RSS (/usr/bin/time -v), and the
# service's peak RSS (VmHWM) after start-up and after the run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/common.sh

quillmap=build/release/quillmap
seed=build/release/quillmap-seed
while [ $# -gt 0 ]; do
  case "$1" in
    --quillmap) quillmap=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    *) echo "usage: $0 [--quillmap BINARY] [--seed BINARY]" >&2; exit 2 ;;
  esac
done
if [ ! -x "$quillmap" ] || [ ! -x "$seed" ]; then
  build_release --target quillmap quillmap-seed >/dev/null
fi
quillmap=$(realpath "$quillmap")
seed=$(realpath "$seed")
loopback_only
make_work_dir
start_test_upstream sized

# start_service NAME: a quillmap with its own cache; sets port, admin and pid.
start_service() {
  local name=$1
  port=$(free_port)
  admin=$(free_port)
  mkdir -p "$work/$name"
  cat >"$work/$name/config.toml" <<TOML
bind_addr = "127.0.0.1:$port"
admin_bind_addr = "127.0.0.1:$admin"
cache_dir = "$work/$name/cache"
max_cache_size_gb = 5
tile_ttl_days = 7
user_agent = "quillmap-bench/1.0"
eviction_interval_secs = 3600
[layers.a]
upstream_url = "http://127.0.0.1:$upstream_port/{z}/{x}/{y}.png"
[seed]
min_zoom = 8
max_zoom = 14
min_lat = 47.0
max_lat = 48.6
min_lon = 7.0
max_lon = 10.2
parallelism = 32
delay_ms = 0
TOML
  (cd "$work/$name" && exec "$quillmap" --config config.toml >quillmap.log 2>&1) &
  pid=$!
  pids+=("$pid")
  wait_for_url_or_fail "http://127.0.0.1:$port/health" 5 "quillmap $name did not start"
}

peak_rss() { awk '/^VmHWM/ {printf "%.1f MB", $2 / 1024}' "/proc/$1/status"; }

# measure WHAT SERVICE_PID ARGS...: runs the seeder, prints its summary and both peaks.
measure() {
  local what=$1 service=$2
  shift 2
  local before
  before=$(peak_rss "$service")
  /usr/bin/time -v -o "$work/time.txt" "$seed" "$@" >"$work/seed.out" 2>"$work/seed.err" || true
  echo "== $what"
  grep -A1 -E '^(Exported|Imported|Stopped|Interrupted)' "$work/seed.out" || cat "$work/seed.err"
  echo "   seeder peak RSS $(awk -F': ' '/Maximum resident/ {printf "%.1f MB", $2 / 1024}' "$work/time.txt")," \
    "service peak RSS $before at start, $(peak_rss "$service") after"
}

start_service a
a_pid=$pid
a_config=$work/a/config.toml
measure "export, every tile fetched from the upstream on the way" "$a_pid" \
  -c "$a_config" --export "$work/fetched.mbtiles"
measure "export again, every tile cached (tile route)" "$a_pid" \
  -c "$a_config" --export "$work/cached.mbtiles"
measure "export --cached-only (admin listener)" "$a_pid" \
  -c "$a_config" --export "$work/cached-only.mbtiles" --cached-only
echo "   file: $(du -m "$work/fetched.mbtiles" | cut -f1) MB"

start_service b
measure "import into an empty service" "$pid" -c "$work/b/config.toml" --import "$work/fetched.mbtiles"
measure "import again, every tile cached already" "$pid" -c "$work/b/config.toml" \
  --import "$work/fetched.mbtiles"
