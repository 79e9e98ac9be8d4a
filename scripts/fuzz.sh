#!/usr/bin/env bash
# Long fuzz runs: scripts/fuzz.sh [SECONDS] [TARGET...]
# Configures and builds build-fuzz/ (optimised, with ASan+UBSan and libFuzzer), then runs every fuzz
# target (or the given ones) for SECONDS each (default 600), at most FUZZ_PARALLEL at a time (default:
# the number of cores, capped at 6 so a shared machine keeps its other work). The corpus of a target
# stays in build-fuzz/fuzz/corpus/TARGET and grows from run to run; an input that fails is kept in
# build-fuzz/fuzz/artifacts/. Prints per target the runs made and whether it found anything; exits
# non-zero when one did. JOBS sets the build's parallel jobs (default 6); FUZZ_RUNS, when set, also
# ends a target after that many runs (so the fast ones free their place for the others). FUZZ_FORK=N runs
# each target as N worker processes (libFuzzer's fork mode; runs and time count for all of them).
# FUZZ_SANITIZE=0 builds build-fuzz-plain/ instead, with libFuzzer but without the sanitizers: several
# times the speed, for long counts of runs; a fault then shows only as a crash or a failed check.
# Only the fuzz targets are built.
set -euo pipefail
# Read whole before it runs, so that editing the script does not upset a run in progress.
{
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-600}
shift || true
build=build-fuzz
sanitize=ON
if [ "${FUZZ_SANITIZE:-1}" = 0 ]; then
  build=build-fuzz-plain
  sanitize=OFF
fi
jobs=${JOBS:-6}
cores=$(nproc)
parallel=${FUZZ_PARALLEL:-$((cores < 6 ? cores : 6))}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEL_SANITIZE=$sanitize -DTARVEL_FUZZ=ON >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^$' "$build/fuzz/fuzz_targets.txt")
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Outside JSON reaches the toolkit's parser only through the strict reader, so its leak on repeated
# keys is never suppressed here: a leak report from fromJson means some path skips the strict reader.
mkdir -p "$build/fuzz/artifacts"

run_one() {
  local target=$1
  local corpus="$build/fuzz/corpus/$target"
  local seeds=()
  mkdir -p "$corpus"
  [ -d "fuzz/seeds/$target" ] && seeds=("fuzz/seeds/$target")
  "$build/fuzz/bin/$target" \
    -max_total_time="$seconds" ${FUZZ_RUNS:+-runs="$FUZZ_RUNS"} ${FUZZ_FORK:+-fork="$FUZZ_FORK"} -print_final_stats=1 -artifact_prefix="$build/fuzz/artifacts/$target-" \
    "$corpus" "${seeds[@]}" >"$build/fuzz/$target.log" 2>&1
}

pids=()
names=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  run_one "$target" &
  pids+=($!)
  names+=("$target")
done

failed=0
for i in "${!pids[@]}"; do
  target=${names[$i]}
  log="$build/fuzz/$target.log"
  rc=0
  wait "${pids[$i]}" || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  # Fork mode prints no final statistics: the runs of all workers are in its closing line, or else in its
  # last progress line.
  [ -n "$runs" ] || runs=$(sed -n 's/^INFO: fuzzed for \([0-9]*\) iterations.*/\1/p' "$log" | tail -n 1)
  [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -n 1)
  if [ "$rc" -eq 0 ]; then
    printf '%-24s %12s runs  clean\n' "$target" "${runs:-?}"
  else
    printf '%-24s %12s runs  FOUND something (exit %s, see %s)\n' "$target" "${runs:-?}" "$rc" "$log"
    failed=1
  fi
done
exit "$failed"
}
