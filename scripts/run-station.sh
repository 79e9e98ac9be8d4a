#!/usr/bin/env bash
# Builds the station (release) and starts it on this display, or under Xvfb where there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"
if [ -z "${DISPLAY:-}" ]; then
  export DISPLAY=:77
  Xvfb "$DISPLAY" -screen 0 1280x800x24 >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true' EXIT
  sleep 1
  build/bin/tarvel_calib "$@" &
  station=$!
  sleep 4
  mkdir -p demo-run
  xwd -root -display "$DISPLAY" | convert xwd:- demo-run/screenshot.png && echo "screenshot: demo-run/screenshot.png"
  wait $station
else
  exec build/bin/tarvel_calib "$@"
fi
