#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, replays the checked-in
# seeds and regression inputs, then fuzzes each target in turn.
#   scripts/fuzz.sh                   60 s per target
#   scripts/fuzz.sh --time 600        10 min per target
#   scripts/fuzz.sh --runs 10000000   a fixed number of executions per target
#   scripts/fuzz.sh ... router_fuzz   only the named targets
# Corpora grow in build/fuzz/corpus/<target>; crashing inputs land in
# build/fuzz/artifacts and the script fails. Copy them to fuzz/regressions/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh clang-16 libclang-rt-16-dev

limit=(-max_total_time=60)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) limit=(-max_total_time="$2"); shift 2 ;;
    --runs) limit=(-runs="$2"); shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(config_fuzz router_fuzz http_request_fuzz conditions_fuzz)

build=build/fuzz
CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMAP_FUZZ=ON -DQUILLMAP_WERROR=ON >/dev/null
cmake --build "$build" -j 2 --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  inputs=("fuzz/corpus/$name")
  [ -d "fuzz/regressions/$name" ] && inputs+=("fuzz/regressions/$name")
  echo "== $target: replaying ${inputs[*]}" >&2
  "$build/fuzz/$target" -runs=0 "${inputs[@]}"
  echo "== $target: fuzzing (${limit[*]})" >&2
  "$build/fuzz/$target" "${limit[@]}" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    -dict="fuzz/dict/$name.dict" "$corpus" "${inputs[@]}"
done
