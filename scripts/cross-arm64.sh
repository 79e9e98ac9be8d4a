#!/usr/bin/env bash
# The arm64 build: installs the cross compilers, the arm64 libraries (Debian multiarch) and qemu-user where
# they are missing, cross-builds build-arm64/ (RelWithDebInfo, cmake/toolchain-aarch64-linux-gnu.cmake),
# checks that every binary is AArch64 and links only arm64 libraries, then runs the whole ctest suite with
# the arm64 programs run by qemu-user through binfmt_misc. Exits non-zero on the first failure. JOBS sets
# the parallel jobs (default: the number of cores). Installing and enabling binfmt needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
build="build-arm64"
triplet=aarch64-linux-gnu
# Emulated tests run several times slower: their ctest time-outs are this many times the native ones.
timeout_scale=${TIMEOUT_SCALE:-3}
export QT_QPA_PLATFORM=offscreen
# qemu finds the arm64 loader and libraries in the multiarch paths by itself; a prefix pointing at the cross
# toolchain's libc makes the Qt tests spin forever.
unset QEMU_LD_PREFIX

phase_names=()
phase_seconds=()
phase_start=$SECONDS
phase() {
  if ((${#phase_names[@]})); then
    phase_seconds+=($((SECONDS - phase_start)))
  fi
  phase_start=$SECONDS
  phase_names+=("$1")
  echo "== $1 (after ${SECONDS}s)"
}
summary() {
  phase_seconds+=($((SECONDS - phase_start)))
  for i in "${!phase_names[@]}"; do
    printf '   %-28s %5ss\n' "${phase_names[$i]}" "${phase_seconds[$i]}"
  done
}
fail() {
  echo "cross-arm64: $*" >&2
  exit 1
}
as_root() {
  if ((EUID == 0)); then
    "$@"
  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo -n "$@"
  else
    fail "needs root for: $*"
  fi
}

phase "packages"
bash scripts/install-deps.sh "g++-$triplet" qemu-user-static binfmt-support \
  qtbase5-dev:arm64 libqt5serialport5-dev:arm64 libssl-dev:arm64 libsqlite3-dev:arm64 \
  libcpp-httplib-dev:arm64 zlib1g-dev:arm64 pkgconf:arm64 qcoro-qt5-dev:arm64 \
  libcurl4-openssl-dev:arm64 libqt5charts5-dev:arm64 libqt5sql5-sqlite:arm64 libqt5sql5-psql:arm64

phase "binfmt"
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e $binfmt/register ]; then
  as_root mount -t binfmt_misc binfmt_misc $binfmt ||
    fail "cannot mount binfmt_misc on $binfmt (a container needs --privileged or the host's binfmt)"
fi
if ! grep -qx enabled $binfmt/qemu-aarch64 2>/dev/null; then
  as_root update-binfmts --enable qemu-aarch64 ||
    fail "cannot enable the qemu-aarch64 binfmt entry (update-binfmts --enable qemu-aarch64)"
fi
mkdir -p $build
echo 'int main() { return 42; }' | $triplet-g++ -x c++ - -o $build/binfmt_check
status=0
$build/binfmt_check || status=$?
[ $status -eq 42 ] || fail "an arm64 program does not run through binfmt (exit code $status): check $binfmt/qemu-aarch64"
rm -f $build/binfmt_check

phase "configure"
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$triplet.cmake \
  -DTARVEL_SANITIZE=OFF -DTARVEL_FUZZ=OFF -DTARVEL_TEST_TIMEOUT_SCALE="$timeout_scale" >/dev/null

phase "build"
cmake --build $build -j "$jobs"

phase "architecture checks"
# No host path may reach a compile or link line.
if grep -q "x86_64-linux-gnu" $build/build.ninja; then
  grep -n -m 5 "x86_64-linux-gnu" $build/build.ninja >&2
  fail "a host (x86_64) path in $build/build.ninja"
fi
needed=()
while IFS= read -r -d '' f; do
  head -c 4 "$f" | grep -q $'\x7fELF' || continue
  readelf -h "$f" | grep -q 'Machine:.*AArch64' || fail "$f is not an AArch64 binary"
  if readelf -d "$f" | grep -E '\((RPATH|RUNPATH)\)' | grep -q x86_64; then
    fail "$f has a host library path in its RPATH/RUNPATH"
  fi
  while read -r lib; do
    needed+=("$lib")
  done < <(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done < <(find $build/bin $build/tests/bin -type f -print0)
# Each library an archive holds was compiled for AArch64.
while IFS= read -r -d '' a; do
  if readelf -h "$a" | grep 'Machine:' | grep -vq AArch64; then
    fail "$a holds an object that is not AArch64"
  fi
done < <(find $build -name '*.a' -print0)
# Every library the binaries need resolves in the arm64 folders, as the arm64 loader looks them up.
mapfile -t needed < <(printf '%s\n' "${needed[@]}" | sort -u)
for lib in "${needed[@]}"; do
  found=""
  for dir in /lib/$triplet /usr/lib/$triplet /lib /usr/lib; do
    if [ -e "$dir/$lib" ] && readelf -h "$dir/$lib" 2>/dev/null | grep -q 'Machine:.*AArch64'; then
      found=$dir/$lib
      break
    fi
  done
  [ -n "$found" ] || fail "no arm64 $lib in the multiarch folders"
done
echo "all binaries AArch64; ${#needed[@]} libraries needed, every one arm64"

phase "tests under qemu-user"
# Two tests stay native: the server-fault table times its rows against a 2.5 s deadline, which an
# emulated 64 MiB reply cannot meet, and the two-demos test runs whole demos under their own Xvfb with
# fixed waits. Both run in the plain and the sanitizer suites.
(cd $build && ctest -j "$jobs" --output-on-failure -E '^(tst_server_faults.*|tst_two_demos)$')

phase "arm64 packages and lintian"
JOBS=$jobs bash scripts/package.sh $build
for deb in $build/packages/*.deb; do
  [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "$deb is not an arm64 package"
done

echo "arm64 build and tests passed (${SECONDS}s)"
summary
