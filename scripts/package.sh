#!/usr/bin/env bash
# Builds the Debian packages (the station and the simulator) with cpack from a configured build folder
# (default build/; its build type is kept, cpack strips the binaries) into BUILD_DIR/packages/, and
# checks each with lintian. Exits non-zero when a package cannot be built or lintian reports an error;
# warnings and notes are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/CPackConfig.cmake" ] || {
  echo "no configured build in $build (cmake -S . -B $build first)" >&2
  exit 1
}
cmake --build "$build" -j "${JOBS:-$(nproc)}"
rm -f "$build"/packages/*.deb
(cd "$build" && cpack -G DEB -B packages)
status=0
for deb in "$build"/packages/*.deb; do
  echo "-- $deb"
  dpkg-deb -f "$deb" Package Version Architecture Depends
  # lintian's exit code says whether it found an error; everything it finds is shown.
  rc=0
  out=$(lintian --display-level '>=pedantic' --fail-on error "$deb" 2>&1) || rc=$?
  grep -v 'running with root privileges' <<<"$out" || true
  if [ "$rc" -ne 0 ]; then
    echo "lintian reports errors in $deb" >&2
    status=1
  fi
done
exit $status
