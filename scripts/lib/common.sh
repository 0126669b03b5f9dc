# Shell functions the check, benchmark and helper scripts share: the Release
# build, loopback-only networking, a scratch directory whose processes are
# stopped on exit, free ports, and waiting for a server to answer.
#
# A script that has made the repository root its working directory sources it:
#   cd "$(dirname "$0")/.."    (or /../.. from tests/<dir>/)
#   . scripts/lib/common.sh
# It only defines functions; each is safe under `set -euo pipefail`.
# shellcheck shell=bash

# build_release [ARG...]: configures build/release (Release, no tests; the
# configure step's standard output hidden), then runs cmake --build on it with ARGs.
build_release() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMAP_TESTS=OFF >/dev/null
  cmake --build build/release "$@"
}

# loopback_only: unsets the proxy variables, which would otherwise send curl's,
# Python's and the browsers' requests to loopback servers through a proxy.
loopback_only() {
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy
}

# make_work_dir [TEMPLATE]: sets $work to a new directory (mktemp -d TEMPLATE) and
# $pids to an empty array; on exit, cleanup_work stops the PIDs added to $pids.
make_work_dir() {
  work=$(mktemp -d ${1:+"$1"})
  pids=()
  trap cleanup_work EXIT
}

# cleanup_work: make_work_dir's EXIT trap; kills every PID in $pids, waits for
# those that are this shell's children, and removes $work.
cleanup_work() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# free_port: prints a TCP port of 127.0.0.1 that nothing listens on at the moment.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_for_url URL SECONDS: returns 0 as soon as a GET of URL succeeds (curl -f),
# 1 when none has within about SECONDS (whole seconds).
wait_for_url() {
  local _
  for _ in $(seq $(($2 * 20))); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.05
  done
  return 1
}

# wait_for_url_or_fail URL SECONDS [MESSAGE [LOG]]: as wait_for_url, but when URL
# does not answer, prints MESSAGE (default "nothing answers at URL") and then the
# file LOG to standard error and exits with status 1.
wait_for_url_or_fail() {
  wait_for_url "$1" "$2" && return 0
  echo "${3:-nothing answers at $1}" >&2
  [ -z "${4:-}" ] || cat "$4" >&2
  exit 1
}

# start_test_upstream MODE: starts tests/gis/upstream.py MODE (picture or sized)
# with its output in $work/upstream.out, adds it to $pids and sets
# $upstream_port to the port it printed (empty if it printed none within 5 s).
start_test_upstream() {
  local _
  python3 tests/gis/upstream.py "$1" >"$work/upstream.out" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^port ' "$work/upstream.out" 2>/dev/null && break; sleep 0.05; done
  upstream_port=$(awk '$1 == "port" {print $2}' "$work/upstream.out")
}
