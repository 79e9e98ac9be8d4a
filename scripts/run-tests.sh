#!/usr/bin/env bash
# The whole test suite: a plain build with the static checks (scripts/lint.sh) and an ASan+UBSan build,
# each with every test (ctest -j), the Debian packages of the plain build checked by lintian
# (scripts/package.sh), then each fuzz target for a short while. Exits non-zero on the first
# failure. JOBS sets the parallel jobs (default: the number of cores), FUZZ_SECONDS the time per fuzz target.
# Each test's time-out is set by the build (tests/CMakeLists.txt: 300 s, 600 s with the sanitizers, more
# only for the tests that need it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/install-deps.sh
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-20}
export QT_QPA_PLATFORM=offscreen

phase() {
  echo "== $1 (after ${SECONDS}s)"
}

phase "plain build (build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
phase "static checks"
JOBS=$jobs bash scripts/lint.sh build
phase "plain tests"
(cd build && ctest -j "$jobs" --output-on-failure)
phase "Debian packages and lintian"
bash scripts/package.sh build

phase "sanitizer build (build-asan/)"
# No precompiled headers here: clang refuses one whose system headers changed under it (a system upgrade
# may give them an older time, which ninja never takes for a change), and this build is the one that
# lives longest between upgrades.
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTARVEL_SANITIZE=ON -DTARVEL_FUZZ=ON -DTARVEL_TEST_PCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
phase "sanitizer tests"
(cd build-asan && ctest -j "$jobs" --output-on-failure)

phase "fuzz targets (${fuzz_seconds}s each)"
# A target that parses JSON records whole allocation stacks, so that the suppression of Qt's own JSON-parser
# leak (scripts/lsan.supp) can match; it costs that target two thirds of its speed, so only there.
# An input that fails is kept in build-asan/fuzz/artifacts/.
json_targets=" fuzz_sim_meter "
mkdir -p build-asan/fuzz/artifacts
while read -r target; do
  [ -n "$target" ] || continue
  corpus="build-asan/fuzz/corpus/$target"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$target" ] && seeds=("fuzz/seeds/$target")
  echo "-- $target"
  log="build-asan/fuzz/$target.log"
  unwind=1
  [[ $json_targets == *" $target "* ]] && unwind=0
  if ! ASAN_OPTIONS=${ASAN_OPTIONS:-}:fast_unwind_on_malloc=$unwind "build-asan/fuzz/bin/$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
      -artifact_prefix=build-asan/fuzz/artifacts/ "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    grep -v '^#[0-9]' "$log" | tail -n 80
    echo "fuzz target $target failed (whole output in $log)" >&2
    exit 1
  fi
  tail -n 6 "$log"
done < build-asan/fuzz/fuzz_targets.txt
echo "all tests passed (${SECONDS}s)"
