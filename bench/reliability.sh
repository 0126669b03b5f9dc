#!/usr/bin/env bash
# Resource figures under upstream faults and many client connections: builds
# quillmap (Release) and runs bench/reliability.py against it. About 10 minutes;
# pass --clients N, --connections N or --pool-wait S to change it;
# --only-abandoned runs only the abandoned-requests scenario, --only-stalled-files
# only that of a tile file system that stops answering (bench/stall_fs.py, FUSE).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/common.sh
# python3-fusepy: the stalling file system of the stalled-files scenario.
scripts/bootstrap.sh python3-fusepy
build_release -j 2
loopback_only
exec python3 bench/reliability.py "$@"
