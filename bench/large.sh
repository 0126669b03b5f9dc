#!/usr/bin/env bash
# Large-layer benchmark: hits on a layer of 5 million rows with and without eviction
# passes, against a layer of 10,000 rows. Installs wrk, builds quillmap (Release) and
# prints a table. About 4 minutes with the defaults; pass --rounds N, --seconds S,
# --rows N, or --variant NAME=BINARY to measure another build side by side.
# --expire times an expire of a box at zooms 0-19 over the big layer's rows through
# the admin listener, alone and under the hit load, with the hit latency meanwhile.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/common.sh
scripts/bootstrap.sh wrk
build_release -j 2
ulimit -n 65536 2>/dev/null || true
exec python3 bench/large.py "$@"
