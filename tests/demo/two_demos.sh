#!/usr/bin/env bash
# Two demos at once: two copies of the checkout's demo files, sharing the built programs, each started
# without a display. Both must reach their end: three calibrations recorded, the screenshots saved.
# Usage: two_demos.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for n in 1 2; do
  copy=$scratch/checkout-$n
  mkdir -p "$copy/scripts" "$copy/sim/server" "$copy/build"
  cp "$source_dir/scripts/run-station.sh" "$copy/scripts/"
  cp -r "$source_dir/sim/benches" "$copy/sim/"
  cp -r "$source_dir/sim/server/seeds" "$copy/sim/server/"
  ln -s "$build_dir/bin" "$copy/build/bin"
done
for n in 1 2; do
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM TARVEL_DEMO_PREBUILT=1 \
    bash "$scratch/checkout-$n/scripts/run-station.sh" >"$scratch/demo-$n.out" 2>&1 &
  pids+=($!)
done
rc=(0 0)
wait "${pids[0]}" || rc[0]=$?
wait "${pids[1]}" || rc[1]=$?
pids=()

displays=()
folders=()
for n in 1 2; do
  out=$scratch/demo-$n.out
  run=$scratch/checkout-$n/demo-run
  [ "${rc[$((n - 1))]}" = 0 ] || fail "demo $n: exit status ${rc[$((n - 1))]}: $(tail -n 20 "$out")"
  [ -s "$run/screenshot.png" ] || fail "demo $n: no screenshot: $(tail -n 20 "$out")"
  # The report of this demo's own records: three runs, the second failed at the relay test.
  [ "$(grep -c ',calibration,' "$run/report.csv" || true)" = 3 ] || fail "demo $n: runs: $(cat "$run/report.csv")"
  grep -q ',failed,' "$run/report.csv" || fail "demo $n: no failed run: $(cat "$run/report.csv")"
  [ "$(grep -c ',passed,' "$run/report.csv" || true)" = 2 ] || fail "demo $n: passed runs: $(cat "$run/report.csv")"
  displays+=("$(awk '$1=="display:" {print $2}' "$out")")
  link=$(awk '$1=="stand-in:" {print $4}' "$out")
  folders+=("$(dirname "$link")")
done
[ -n "${displays[0]}" ] && [ "${displays[0]}" != "${displays[1]}" ] || fail "the demos shared a display: ${displays[*]}"
# Each had links of its own, and removed them at its end.
[ "${folders[0]}" != "${folders[1]}" ] || fail "the demos shared a links folder: ${folders[0]}"
for f in "${folders[@]}"; do
  case $f in "${TMPDIR:-/tmp}"/tarvel-demo.*) ;; *) fail "links not in a folder of the run's own: $f" ;; esac
  [ ! -e "$f" ] || fail "links folder left behind: $f"
done
echo "two demos: both ended (displays ${displays[*]})"
