#!/usr/bin/env bash
# Builds quillmap and its tests with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
build=build/test-asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAP_SANITIZE=ON >/dev/null
cmake --build "$build" -j 2
# Tests talk to loopback servers only; proxies from the environment would intercept them.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j 2
