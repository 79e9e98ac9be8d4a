#!/usr/bin/env bash
# Builds the Release build folder build-bench/ and runs every benchmark in bench/, then prints one table
# of the figures against their targets (absolute times on a shared machine are noise; ratios measured
# side by side are not).
# Environment: JOBS (build jobs, default: the cores), BENCH_REPS (repetitions of the codec and parser
# benchmarks, default 15), START_REPS (runs of the station and its floor program, default 7), LOOP_REPS
# (calibrations and inspections of the event-loop benchmark, default 1), LINE_RATE (their line rate,
# default 9600), BIG_RUNS (runs of the large records store, default 1000000: about 4.3 GB in the
# temporary folder while the benchmarks run).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "${JOBS:-$(nproc)}" --target tarvel_calib station_sim bench_frame_codec \
  bench_reply_parser bench_startup bench_floor_window bench_loop_gap tarvel_loop_gap bench_records_cost \
  bench_records_view >/dev/null

out=$(mktemp)
stores=$(mktemp -d)
trap 'rm -f "$out"; rm -rf "$stores"' EXIT
big=${BIG_RUNS:-1000000}
build-bench/bench/bin/bench_frame_codec "${BENCH_REPS:-15}" | tee -a "$out"
build-bench/bench/bin/bench_reply_parser "${BENCH_REPS:-15}" | tee -a "$out"
build-bench/bench/bin/bench_loop_gap --reps "${LOOP_REPS:-1}" --line-rate "${LINE_RATE:-9600}" | tee -a "$out"
build-bench/bench/bin/bench_records_cost | tee -a "$out"
QT_QPA_PLATFORM=offscreen build-bench/bench/bin/bench_records_view --runs 100000 --data "$stores/small" | tee -a "$out"
QT_QPA_PLATFORM=offscreen build-bench/bench/bin/bench_records_view --runs "$big" --data "$stores/big" | tee -a "$out"
# The start with the big store beside the station against none.
build-bench/bench/bin/bench_startup --reps "${START_REPS:-7}" \
  --store "$stores/big/tarvel_calib/tarvel_calib.records.sqlite" | tee -a "$out"

echo
printf '%-40s %10s  %-10s %s\n' "figure" "value" "target" ""
awk '
  function row(label, value, op, goal, shown,   ok) {
    ok = op == ">=" ? value + 0 >= goal + 0 : op == "<=" ? value + 0 <= goal + 0 : 1
    printf "%-40s %10s  %-10s %s\n", label, shown, op == "" ? "" : op " " goal, op == "" ? "" : (ok ? "ok" : "MISSED")
    rows++
    if (op != "" && !ok) missed++
  }
  / ratio / {
    split($0, f, /  +/)
    label = f[1] == "start" ? f[2] : f[1] " " f[2]
    ratio = $NF
    if (f[1] == "codec") row(label, ratio, ">=", "0.90", ratio)
    else if (f[1] == "parser") row("parser against the same map", ratio, ">=", "0.80", ratio)
    else if (f[2] ~ /main window/) {
      row(label " (floor)", ratio, "<=", "1.20", ratio)
      ms = $0; sub(/^.*station +/, "", ms); sub(/ ms.*$/, "", ms)
      row(label ", ms", ms, "", "", ms)
    }
    else if (f[2] ~ /big store/) { sub(/^.*big store/, "", f[2]); row("start -> window, 1,000,000-run store against none" f[2], ratio, "<=", "1.10", ratio) }
    else if (f[2] ~ /signed in/) row(label " (floor)", ratio, "", "", ratio)
    else if (f[2] ~ /peak RSS/) row(label " (floor)", ratio, "<=", "1.30", ratio)
  }
  /^loop / {
    split($0, f, /  +/)
    sub(/, [0-9]+ baud$/, "", f[2])
    wall = $0; sub(/^.*longest gap +/, "", wall); sub(/ ms wall.*$/, "", wall)
    cpu = $0; sub(/^.*wall, +/, "", cpu); sub(/ ms CPU.*$/, "", cpu)
    own = $0; sub(/^.*CPU, +/, "", own); sub(/ ms own.*$/, "", own)
    cycle = $0; sub(/^.*cycle /, "", cycle); sub(/ s$/, "", cycle)
    row(f[2] ": longest loop gap (wall), ms", wall, "<=", "10", wall)
    row(f[2] ": its CPU time, ms", cpu, "", "", cpu)
    row(f[2] ": less the waits for a processor, ms", own, "", "", own)
    row(f[2] " at line speed: cycle, s", cycle, "", "", cycle)
  }
  /^step end on the event loop/ {
    p99 = $0; sub(/^.*p99 /, "", p99); sub(/ ms.*$/, "", p99)
    mx = $0; sub(/^.*max /, "", mx); sub(/ ms.*$/, "", mx)
    row("records: step end p99, ms", p99, "<=", "1", p99)
    row("records: step end max, ms", mx, "<=", "1", mx)
  }
  /^run end on the event loop/ {
    mx = $0; sub(/^.*max /, "", mx); sub(/ ms.*$/, "", mx)
    row("records: run end max, ms", mx, "<=", "1", mx)
  }
  /^store bytes per run/ { v = $0; sub(/^.*run: /, "", v); sub(/ .*$/, "", v); row("records: store bytes per run", v, "<=", "8192", v) }
  function goal_of(line,   g) { g = line; sub(/^.*target <= /, "", g); sub(/ ms.*$/, "", g); return g }
  function runs_of(line,   n) { n = line; sub(/^.*over /, "", n); sub(/ runs.*$/, "", n); return n }
  /^statistics view open/ {
    v = $0; sub(/^.*median /, "", v); sub(/ ms.*$/, "", v)
    row("records: view open, " runs_of($0) " runs, ms", v, "<=", goal_of($0), v)
  }
  /^tarvel_calib --report/ {
    v = $0; sub(/^[^:]*: /, "", v); sub(/ ms.*$/, "", v)
    label = $0; sub(/ over .*$/, "", label); sub(/^tarvel_calib /, "", label)
    row("records: " label ", " runs_of($0) " runs, ms", v, "<=", goal_of($0), v)
  }
  END { printf "\n%d of the figures with a target missed it\n", missed + 0 }
' "$out"
