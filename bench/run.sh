#!/usr/bin/env bash
# Benchmark: quillmap against nginx proxy_cache on loopback. Installs nginx and wrk,
# builds quillmap (Release) and prints a table. About 5 minutes with the defaults;
# pass --rounds N and --seconds S to change the hit-path runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
missing=()
for p in nginx-light wrk; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)" = installed ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMAP_TESTS=OFF >/dev/null
cmake --build build/release -j 2
ulimit -n 65536 2>/dev/null || true
exec python3 bench/bench.py "$@"
