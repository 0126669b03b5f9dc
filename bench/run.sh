#!/usr/bin/env bash
# Benchmark: quillmap against nginx proxy_cache on loopback. Installs nginx and wrk,
# builds quillmap (Release) and prints a table. About 6 minutes with the defaults;
# pass --rounds N and --seconds S to change the hit-path runs, --variant NAME=BINARY
# to measure other quillmap builds side by side, --variant-config NAME=TOML to give
# one of them configuration lines of its own, e.g. metrics on against off:
#   bench/run.sh --variant metrics= --variant-config 'metrics=metrics_bind_addr = "127.0.0.1:{free_port}"'
# --without-access-writes adds a build whose hits skip the access-time write
# (build/bench-without-access-writes), the measuring stick of the hit path: it
# is not a build to run, as eviction loses its LRU order.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/common.sh
scripts/bootstrap.sh nginx-light wrk
build_release -j 2
args=()
for arg in "$@"; do
  if [ "$arg" = --without-access-writes ]; then
    stick=build/bench-without-access-writes
    cmake -S . -B "$stick" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMAP_TESTS=OFF \
      -DQUILLMAP_JEMALLOC=ON -DQUILLMAP_MEASURE_WITHOUT_ACCESS_WRITES=ON >/dev/null
    cmake --build "$stick" -j 2 --target quillmap
    args+=(--variant "without-access-writes=$PWD/$stick/quillmap")
  else
    args+=("$arg")
  fi
done
ulimit -n 65536 2>/dev/null || true
exec python3 bench/bench.py "${args[@]}"
