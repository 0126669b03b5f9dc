#!/usr/bin/env bash
# The MBTiles export in a real reader: GDAL (gdal-bin). A quillmap in front of a
# fake upstream of real RGBA PNG pictures (upstream.py picture) is exported
# with quillmap-seed --export; then
#   - gdalinfo on the file reports the metadata bounds and zooms of the
#     selection, a raster that covers the selection's tiles at its highest zoom
#     and one overview per lower zoom;
#   - a window gdal_translate renders from the file equals, pixel for pixel, the
#     same window read through quillmap's XYZ tile route by GDAL's WMS driver, at
#     the highest zoom and at an overview.
#
#   tests/gis/run.sh [--quillmap BINARY] [--seed BINARY]
#
# Installs gdal-bin from Debian when missing. Without binaries it builds
# build/release. Exits 1 when a check fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/common.sh
root=$PWD

quillmap=""
seed=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quillmap) quillmap=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    *) echo "usage: $0 [--quillmap BINARY] [--seed BINARY]" >&2; exit 2 ;;
  esac
done
if [ -z "$quillmap" ] || [ -z "$seed" ]; then
  build_release --target quillmap quillmap-seed >/dev/null
  quillmap=${quillmap:-build/release/quillmap}
  seed=${seed:-build/release/quillmap-seed}
fi
quillmap=$(realpath "$quillmap")
seed=$(realpath "$seed")

scripts/bootstrap.sh gdal-bin
loopback_only
make_work_dir
start_test_upstream picture

port=$(free_port)
admin_port=$(free_port)
# The selection: tiles 2150-2161 x 1430-1439 of zoom 12 (around Lake Constance),
# and the tiles holding them at zooms 9-11. Its edges lie on tile borders (a
# hair inside), so the file's raster and the XYZ grid share their pixels.
min_zoom=9
max_zoom=12
read -r west south east north tiles_x tiles_y ulx uly lrx lry < <(python3 - <<'PY'
import math
z, x0, x1, y0, y1 = 12, 2150, 2161, 1430, 1439
def lon(x): return x / 2 ** z * 360 - 180
def lat(y): return math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * y / 2 ** z))))
half = 20037508.342789244
size = 2 * half / 2 ** z
inside = 1e-9
print(f"{lon(x0) + inside:.10f} {lat(y1 + 1) + inside:.10f} {lon(x1 + 1) - inside:.10f} "
      f"{lat(y0) - inside:.10f} {x1 - x0 + 1} {y1 - y0 + 1} {-half + x0 * size} "
      f"{half - y0 * size} {-half + (x1 + 1) * size} {half - (y1 + 1) * size}")
PY
)
cat >"$work/config.toml" <<TOML
bind_addr = "127.0.0.1:$port"
admin_bind_addr = "127.0.0.1:$admin_port"
cache_dir = "$work/cache"
max_cache_size_gb = 1
tile_ttl_days = 7
user_agent = "quillmap-gis-check/1.0"
eviction_interval_secs = 3600
[layers.topo]
upstream_url = "http://127.0.0.1:$upstream_port/{z}/{x}/{y}.png"
[seed]
min_zoom = $min_zoom
max_zoom = $max_zoom
min_lat = $south
max_lat = $north
min_lon = $west
max_lon = $east
parallelism = 8
delay_ms = 0
TOML
(cd "$work" && exec "$quillmap" --config config.toml >quillmap.log 2>&1) &
pids+=($!)
wait_for_url_or_fail "http://127.0.0.1:$port/health" 5 "quillmap did not start:" "$work/quillmap.log"

failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what" >&2
    failed=1
  fi
}

(cd "$work" && "$seed" -c config.toml --export lake.mbtiles) >"$work/export.out"
head -n 1 "$work/export.out"
gdalinfo "$work/lake.mbtiles" >"$work/gdalinfo.txt"

metadata() { sed -n "s/^  $1=//p" "$work/gdalinfo.txt"; }
check "gdalinfo reads format png" test "$(metadata format)" = png
check "gdalinfo reads the zooms $min_zoom-$max_zoom" \
  test "$(metadata minzoom)-$(metadata maxzoom)" = "$min_zoom-$max_zoom"
check "gdalinfo reads the bounds of the selection" python3 - "$(metadata bounds)" \
  "$west" "$south" "$east" "$north" <<'PY'
import sys
got = [float(v) for v in sys.argv[1].split(",")]
want = [float(v) for v in sys.argv[2:]]
sys.exit(0 if all(abs(a - b) < 1e-6 for a, b in zip(got, want)) else 1)
PY
check "the raster is the selection's $tiles_x x $tiles_y tiles at zoom $max_zoom" \
  grep -q "^Size is $((tiles_x * 256)), $((tiles_y * 256))$" "$work/gdalinfo.txt"
check "its corners are the selection's corners" python3 - "$work/gdalinfo.txt" \
  "$ulx" "$uly" "$lrx" "$lry" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
want = [float(v) for v in sys.argv[2:]]
ul = re.search(r"Upper Left\s+\(\s*([-\d.]+),\s*([-\d.]+)\)", text)
lr = re.search(r"Lower Right\s+\(\s*([-\d.]+),\s*([-\d.]+)\)", text)
got = [float(ul[1]), float(ul[2]), float(lr[1]), float(lr[2])]
sys.exit(0 if all(abs(a - b) < 1 for a, b in zip(got, want)) else 1)
PY
overviews=$(sed -n '0,/^  Overviews: /s/^  Overviews: //p' "$work/gdalinfo.txt")
check "one overview per lower zoom: $overviews" \
  test "$(echo "$overviews" | tr ',' '\n' | grep -c .)" -eq $((max_zoom - min_zoom))

# The same windows through quillmap's XYZ route, read by GDAL's WMS driver.
wms() {
  cat <<XML
<GDAL_WMS>
  <Service name="TMS"><ServerUrl>http://127.0.0.1:$port/tiles/topo/\${z}/\${x}/\${y}.png</ServerUrl></Service>
  <DataWindow>
    <UpperLeftX>-20037508.342789244</UpperLeftX><UpperLeftY>20037508.342789244</UpperLeftY>
    <LowerRightX>20037508.342789244</LowerRightX><LowerRightY>-20037508.342789244</LowerRightY>
    <TileLevel>$1</TileLevel><TileCountX>1</TileCountX><TileCountY>1</TileCountY>
    <YOrigin>top</YOrigin>
  </DataWindow>
  <Projection>EPSG:3857</Projection>
  <BlockSizeX>256</BlockSizeX><BlockSizeY>256</BlockSizeY><BandsCount>4</BandsCount>
</GDAL_WMS>
XML
}
# compare_window ZOOM ULX ULY LRX LRY: the window rendered from the file at the
# zoom's resolution against the XYZ tiles of that zoom.
compare_window() {
  local zoom=$1
  shift
  local size_x size_y
  read -r size_x size_y < <(python3 -c '
import sys
z, ulx, uly, lrx, lry = int(sys.argv[1]), *map(float, sys.argv[2:])
pixel = 2 * 20037508.342789244 / 2 ** z / 256
print(round((lrx - ulx) / pixel), round((uly - lry) / pixel))' "$zoom" "$@")
  wms "$zoom" >"$work/xyz-$zoom.xml"
  gdal_translate -q -of ENVI -projwin "$@" -outsize "$size_x" "$size_y" \
    "$work/lake.mbtiles" "$work/file-$zoom.raw"
  gdal_translate -q -of ENVI -projwin "$@" "$work/xyz-$zoom.xml" "$work/xyz-$zoom.raw"
  cmp -s "$work/file-$zoom.raw" "$work/xyz-$zoom.raw"
}
tile=$(python3 -c 'print(2 * 20037508.342789244 / 2 ** 12)')
read -r wx0 wy0 wx1 wy1 < <(python3 -c '
import sys
ulx, uly, t = map(float, sys.argv[1:])
print(ulx + 4 * t, uly - 3 * t, ulx + 7 * t, uly - 5 * t)' "$ulx" "$uly" "$tile")
check "3x2 tiles inside, zoom $max_zoom: the file's pixels are quillmap's XYZ pixels" \
  compare_window "$max_zoom" "$wx0" "$wy0" "$wx1" "$wy1"
check "the whole selection at zoom $((max_zoom - 1)), the first overview: the same pixels" \
  compare_window "$((max_zoom - 1))" "$ulx" "$uly" "$lrx" "$lry"
check "the windows hold pictures, not blanks" \
  test "$(gdalinfo -stats "$work/file-$max_zoom.raw" | grep -c 'STATISTICS_STDDEV=[1-9]')" -ge 3

if [ "$failed" -ne 0 ]; then
  echo "GIS check failed; gdalinfo said:" >&2
  cat "$work/gdalinfo.txt" >&2
  exit 1
fi
echo "GIS check passed"
