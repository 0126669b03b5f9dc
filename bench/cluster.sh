#!/usr/bin/env bash
# Three quillmap nodes behind nginx consistent hashing (deploy/cluster) on
# loopback: checks that each tile is cached once, that a dead node's tiles move
# and come back, and measures hits through the balancer against one node
# direct. Installs nginx and wrk, builds quillmap (Release) and runs
# bench/cluster.py; about 2 minutes after the build, 15 s with --check-only. Given
# --quillmap BINARY it uses that binary and builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/common.sh
scripts/bootstrap.sh nginx-light wrk
build=1
for arg in "$@"; do
  case $arg in --quillmap | --quillmap=*) build=0 ;; esac
done
if [ $build = 1 ]; then
  build_release -j 2 --target quillmap
fi
loopback_only
ulimit -n 65536 2>/dev/null || true
exec python3 bench/cluster.py "$@"
