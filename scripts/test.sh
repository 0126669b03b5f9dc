#!/usr/bin/env bash
# Builds quillmap and runs its tests: a plain build and an
# AddressSanitizer+UndefinedBehaviorSanitizer build run every test, a
# ThreadSanitizer build runs the concurrency tests, and a clang build of the
# service and the seeder checks the locking annotations (-Wthread-safety). After
# the plain build the scale-out check (bench/cluster.sh --check-only), the
# install and package check (scripts/install-check.sh) and the browser check
# (tests/browser/run.sh) run. Then each fuzz target runs for a short while
# (scripts/fuzz.sh). Installs missing Debian packages first.
# QUILLMAP_TEST_BUILDS="plain clang address thread fuzz" picks the steps;
# QUILLMAP_FUZZ_SECONDS (default 60) sets the time per fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
# prometheus brings promtool, which checks the metrics exposition in the tests.
scripts/bootstrap.sh prometheus

# Tests talk to loopback servers only; proxies from the environment would intercept them.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

for kind in ${QUILLMAP_TEST_BUILDS:-plain clang address thread fuzz}; do
  if [ "$kind" = fuzz ]; then
    echo "== fuzz targets" >&2
    scripts/fuzz.sh --time "${QUILLMAP_FUZZ_SECONDS:-60}"
    continue
  fi
  if [ "$kind" = clang ]; then
    echo "== clang build: thread-safety analysis of the locking annotations" >&2
    scripts/bootstrap.sh clang-16
    CXX=clang++-16 cmake -S . -B build/test-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DQUILLMAP_TESTS=OFF -DQUILLMAP_JEMALLOC=OFF >/dev/null
    cmake --build build/test-clang -j 2
    continue
  fi
  build="build/test-$kind"
  sanitize=$kind
  [ "$kind" = plain ] && sanitize=""
  echo "== $kind build" >&2
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAP_SANITIZE="$sanitize" >/dev/null
  cmake --build "$build" -j 2
  if [ "$kind" = thread ]; then
    ctest --test-dir "$build" --output-on-failure -j 2 -R '^(Concurrency|TileRouteTest|FetchTest|EvictionTest|WriteBatcherTest|HttpServerThreads|MetricsRegistry|FetchCounting)\.'
  else
    ctest --test-dir "$build" --output-on-failure -j 2
  fi
  if [ "$kind" = plain ]; then
    echo "== scale-out check (three nodes behind nginx)" >&2
    bench/cluster.sh --check-only --quillmap "$build/quillmap"
    echo "== install tree, systemd unit and .deb" >&2
    scripts/install-check.sh "$build"
    echo "== web map clients in headless Chromium (cors_allow_origin)" >&2
    tests/browser/run.sh --quillmap "$build/quillmap"
  fi
done
