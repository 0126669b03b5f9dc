#!/usr/bin/env bash
# Three quillmap nodes behind nginx consistent hashing (deploy/cluster) on
# loopback: checks that each tile is cached once, that a dead node's tiles move
# and come back, and measures hits through the balancer against one node
# direct. Installs nginx and wrk, builds quillmap (Release) and runs
# bench/cluster.py; about 2 minutes, under one with --check-only. Given
# --quillmap BINARY it uses that binary and builds nothing.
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
