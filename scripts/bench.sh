#!/usr/bin/env bash
# Builds the Release build folder build-bench/ and runs every benchmark in bench/, then prints one table
# of the ratios measured side by side (absolute times on a shared machine are noise; ratios are not).
# Environment: JOBS (build jobs, default: the cores), BENCH_REPS (repetitions of the codec and parser
# benchmarks, default 15), START_REPS (runs of the station and its floor program, default 7).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "${JOBS:-$(nproc)}" --target tarvel_calib station_sim bench_frame_codec \
  bench_reply_parser bench_startup bench_floor_window >/dev/null

out=$(mktemp)
trap 'rm -f "$out"' EXIT
build-bench/bench/bin/bench_frame_codec "${BENCH_REPS:-15}" | tee -a "$out"
build-bench/bench/bin/bench_reply_parser "${BENCH_REPS:-15}" | tee -a "$out"
build-bench/bench/bin/bench_startup --reps "${START_REPS:-7}" | tee -a "$out"

echo
printf '%-36s %8s  %s\n' "figure" "ratio" "target"
awk '
  / ratio / {
    split($0, f, /  +/)
    label = f[1] == "start" ? f[2] : f[1] " " f[2]
    ratio = $NF
    target = ""
    if (f[1] == "codec" && f[2] == "encode") target = ">= 0.90"
    else if (f[1] == "codec") target = ">= 0.80"
    else if (f[2] ~ /peak RSS/) target = "<= 1.30 (floor program)"
    else if (f[1] == "start") target = "(floor program)"
    else if (f[1] == "parser") target = "(floor: hexadecimal copy into a map)"
    printf "%-36s %8s  %s\n", label, ratio, target
    if (f[2] ~ /main window/) { ms = $0; sub(/^.*station +/, "", ms); sub(/ ms.*$/, "", ms); window_ms = ms }
  }
  END { if (window_ms != "") printf "%-36s %8s  %s\n", "start -> main window, absolute", window_ms " ms", "<= 500 ms" }
' "$out"
