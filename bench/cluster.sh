#!/usr/bin/env bash
# Three quillmap nodes behind nginx consistent hashing (deploy/cluster) on
# loopback: checks that each tile is cached once, that a dead node's tiles move
# and come back, and measures hits through the balancer against one node
# direct. Installs nginx and wrk, builds quillmap (Release) and runs
# bench/cluster.py; about 2 minutes after the build, 15 s with --check-only. Given
# --quillmap BINARY it uses that binary and builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh nginx-light wrk
build=1
for arg in "$@"; do
  case $arg in --quillmap | --quillmap=*) build=0 ;; esac
done
if [ $build = 1 ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMAP_TESTS=OFF >/dev/null
  cmake --build build/release -j 2 --target quillmap
fi
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
ulimit -n 65536 2>/dev/null || true
exec python3 bench/cluster.py "$@"
