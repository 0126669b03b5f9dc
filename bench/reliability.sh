#!/usr/bin/env bash
# Resource figures under upstream faults and many client connections: builds
# quillmap (Release) and runs bench/reliability.py against it. About 10 minutes;
# pass --clients N, --connections N or --pool-wait S to change it;
# --only-abandoned runs only the abandoned-requests scenario, --only-stalled-files
# only that of a tile file system that stops answering (bench/stall_fs.py, FUSE).
set -euo pipefail
cd "$(dirname "$0")/.."
# python3-fusepy: the stalling file system of the stalled-files scenario.
scripts/bootstrap.sh python3-fusepy
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMAP_TESTS=OFF >/dev/null
cmake --build build/release -j 2
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
exec python3 bench/reliability.py "$@"
