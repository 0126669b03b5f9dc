#!/usr/bin/env bash
# Builds quillmap and runs its tests (CONTRIBUTING.md says when to use which).
#
#   scripts/test.sh          the quick loop: a plain build (build/quick, optimised,
#                            no debug information), every unit and whole-service
#                            test, and the install check when systemd-analyze,
#                            dpkg-shlibdeps, file, help2man and man are already
#                            installed
#   scripts/test.sh --full   what CI runs: a plain Release build (build/test-plain)
#                            with every test, then the scale-out check
#                            (bench/cluster.sh --check-only), the install and
#                            package check (scripts/install-check.sh), lintian on
#                            the package (scripts/lintian-check.sh) and the
#                            browser check (tests/browser/run.sh) and the stalled
#                            file system check (bench/reliability.py
#                            --only-stalled-files --check, FUSE) and the GIS
#                            check of MBTiles exports (tests/gis/run.sh, GDAL);
#                            a clang build of the service and the seeder that
#                            checks the locking annotations (-Wthread-safety);
#                            an AddressSanitizer +
#                            UndefinedBehaviorSanitizer build running every test
#                            and a ThreadSanitizer build running the concurrency
#                            tests; then each fuzz target for a short while
#                            (scripts/fuzz.sh). Installs what those need.
#
# Both first check the Markdown files' relative links and anchors (scripts/check-links.py).
# Warnings are errors in every build made here (QUILLMAP_WERROR). With --full,
# QUILLMAP_TEST_BUILDS="plain clang address thread fuzz" picks the steps and
# QUILLMAP_FUZZ_SECONDS (default 60) sets the time per fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/common.sh

full=false
case "${1:-}" in
  "") ;;
  --full) full=true ;;
  *)
    echo "usage: scripts/test.sh [--full]" >&2
    exit 2
    ;;
esac

# prometheus brings promtool, which checks the metrics exposition in the tests;
# nginx-light the real origin the upstream revalidation test asks conditionally.
scripts/bootstrap.sh prometheus nginx-light

# Tests talk to loopback servers only; proxies from the environment would intercept them.
loopback_only
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

started=$SECONDS
echo "== relative links and anchors in the Markdown files" >&2
scripts/check-links.py
# Most tests wait on sockets and child processes, so twice as many as cores run at once.
test_jobs=$(($(nproc) * 2))

configure() {
  local build=$1
  shift
  cmake -S . -B "$build" -G Ninja -DQUILLMAP_WERROR=ON "$@" >/dev/null
}

have_all() {
  local program
  for program in "$@"; do command -v "$program" >/dev/null || return 1; done
}

if ! $full; then
  echo "== quick build (build/quick)" >&2
  configure build/quick -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
  cmake --build build/quick -j "$(nproc)"
  echo "== unit and whole-service tests" >&2
  ctest --test-dir build/quick --output-on-failure -j "$test_jobs"
  if have_all systemd-analyze dpkg-shlibdeps file help2man man; then
    echo "== install tree, systemd unit and .deb" >&2
    scripts/install-check.sh build/quick
  else
    echo "== install check skipped: systemd, dpkg-dev, file, help2man or man-db is not installed (--full installs them)" >&2
  fi
  echo "quick tests passed in $((SECONDS - started)) s" >&2
  exit 0
fi

for kind in ${QUILLMAP_TEST_BUILDS:-plain clang address thread fuzz}; do
  case "$kind" in
    fuzz)
      echo "== fuzz targets" >&2
      scripts/fuzz.sh --time "${QUILLMAP_FUZZ_SECONDS:-60}"
      ;;
    clang)
      echo "== clang build: thread-safety analysis of the locking annotations" >&2
      scripts/bootstrap.sh clang-16
      CXX=clang++-16 configure build/test-clang -DCMAKE_BUILD_TYPE=Debug \
        -DQUILLMAP_TESTS=OFF -DQUILLMAP_JEMALLOC=OFF
      cmake --build build/test-clang -j "$(nproc)"
      ;;
    plain)
      echo "== plain Release build" >&2
      configure build/test-plain -DCMAKE_BUILD_TYPE=Release -DQUILLMAP_SANITIZE=
      cmake --build build/test-plain -j "$(nproc)"
      ctest --test-dir build/test-plain --output-on-failure -j "$test_jobs"
      echo "== scale-out check (three nodes behind nginx)" >&2
      bench/cluster.sh --check-only --quillmap build/test-plain/quillmap
      echo "== install tree, systemd unit and .deb" >&2
      scripts/install-check.sh build/test-plain
      echo "== lintian on the package of scripts/package.sh" >&2
      scripts/lintian-check.sh
      echo "== web map clients in headless Chromium (cors_allow_origin)" >&2
      tests/browser/run.sh --quillmap build/test-plain/quillmap
      echo "== a tile file system that stalls (FUSE): /health and kept tiles answer" >&2
      scripts/bootstrap.sh python3-fusepy
      python3 bench/reliability.py --binary build/test-plain/quillmap --only-stalled-files --check
      echo "== MBTiles export in GDAL: gdalinfo, and windows against the XYZ route" >&2
      tests/gis/run.sh --quillmap build/test-plain/quillmap --seed build/test-plain/quillmap-seed
      ;;
    address | thread)
      echo "== $kind sanitizer build" >&2
      configure "build/test-$kind" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAP_SANITIZE="$kind"
      cmake --build "build/test-$kind" -j "$(nproc)"
      if [ "$kind" = thread ]; then
        ctest --test-dir build/test-thread --output-on-failure -j "$(nproc)" \
          -R '^(Concurrency|TileRouteTest|ConditionalTileTest|FetchTest|EvictionTest|WriteBatcherTest|LayerDatabaseTest|LayerConcurrency|HttpServerThreads|MetricsRegistry|FetchCounting|InvalidationTest|FifoLimiterTest|CoalescingTest|UpstreamCapTest|CachedTileRoutesTest|PackageCommandTest)\.'
      else
        ctest --test-dir build/test-address --output-on-failure -j "$(nproc)"
      fi
      ;;
    *)
      echo "scripts/test.sh: unknown build kind '$kind'" >&2
      exit 2
      ;;
  esac
done
echo "full tests passed in $((SECONDS - started)) s" >&2
