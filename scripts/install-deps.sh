#!/usr/bin/env bash
# Installs the Debian 12 packages the station, its simulator and its tests need (run as root), and the
# packages named as arguments; a package of another architecture (NAME:ARCH) adds that architecture.
set -euo pipefail
packages=("$@"
  cmake ninja-build g++ clang libclang-rt-14-dev clang-tidy clang-format
  qtbase5-dev qtbase5-dev-tools libqt5serialport5-dev qcoro-qt5-dev
  libcpp-httplib-dev libssl-dev libsqlite3-dev zlib1g-dev openssl pkgconf
  libcurl4-openssl-dev libqt5charts5-dev libqt5sql5-sqlite libqt5sql5-psql postgresql
  xvfb x11-apps xdotool openbox imagemagick socat
  dpkg-dev fakeroot lintian file
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  for p in "${missing[@]}"; do
    arch=${p##*:}
    if [ "$arch" != "$p" ] && [ "$arch" != "$(dpkg --print-architecture)" ] &&
      ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      dpkg --add-architecture "$arch"
    fi
  done
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
