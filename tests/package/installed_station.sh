#!/usr/bin/env bash
# The station package unpacked into a scratch root: its files are where a desktop and man expect them,
# its binary is stripped and has no search path of the build, and, started from there with the system's
# libraries alone, it gets as far as its settings check in each of the places a packaged station looks.
# Usage: installed_station.sh PACKAGES_DIR
set -euo pipefail
packages=$1
debs=("$packages"/tarvel-calib_*.deb)
[ -f "${debs[0]}" ] || { echo "no station package in $packages" >&2; exit 1; }
deb=${debs[0]}

scratch=$(mktemp -d)
station=""
cleanup() {
  if [ -n "$station" ]; then kill "$station" 2>/dev/null || true; wait "$station" 2>/dev/null || true; fi
  chmod -R u+w "$scratch" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

root=$scratch/root
dpkg-deb -x "$deb" "$root"
exe=$root/usr/bin/tarvel_calib
for f in usr/bin/tarvel_calib usr/share/applications/tarvel_calib.desktop \
  usr/share/icons/hicolor/scalable/apps/tarvel_calib.svg usr/share/man/man1/tarvel_calib.1.gz \
  usr/share/doc/tarvel-calib/copyright usr/share/doc/tarvel-calib/changelog.Debian.gz; do
  [ -s "$root/$f" ] || fail "package lacks $f"
done
[ ! -e "$root/usr/bin/station_sim" ] || fail "the simulator is in the station package"
grep -q '^Exec=tarvel_calib$' "$root/usr/share/applications/tarvel_calib.desktop" || fail "desktop entry Exec"
# Plugins the station loads at run time are dependencies too: the run records' SQLite driver.
depends=$(dpkg-deb -f "$deb" Depends)
grep -qE '(^|, )libqt5sql5-sqlite( |,|$)' <<<"$depends" || fail "the package does not depend on the SQLite driver: $depends"
grep -q 'qttranslations5-l10n' <<<"$(dpkg-deb -f "$deb" Recommends)" || fail "the package does not recommend the toolkit's translations"
readelf -d "$exe" | grep -Eq 'RPATH|RUNPATH' && fail "the installed binary has a library search path"
readelf -S "$exe" | grep -q '\.debug_info' && fail "the installed binary is not stripped"

# Starts the installed station with HOME and the standard folders in the scratch folder, offscreen, where
# nobody can answer a box: it writes its line on standard error and ends by itself with exit code 1.
run_station() {
  local name=$1
  home=$scratch/$name
  mkdir -p "$home"
  err=$home/stderr
  env -u LD_LIBRARY_PATH -u QT_PLUGIN_PATH HOME="$home/home" XDG_CONFIG_HOME="$home/config" \
    XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_DIRS="$home/etc-xdg" \
    XDG_RUNTIME_DIR="$home/runtime" QT_QPA_PLATFORM=offscreen "$exe" --log_level 2 2>"$err" >/dev/null &
  station=$!
  for _ in $(seq 1 600); do
    kill -0 "$station" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$station" 2>/dev/null && fail "$name: still running, waiting for a box nobody can answer"
  local rc=0
  wait "$station" || rc=$?
  station=""
  [ "$rc" = 1 ] || fail "$name: exit code $rc, not 1"
}

# The first two trace lines of the one log file name the settings file and the log folder.
check_log() {
  local settings=$1 log_dir=$home/data/tarvel_calib/log
  local logs=("$log_dir"/*.log)
  [ -f "${logs[0]}" ] || fail "$name: no log file in $log_dir"
  [ "$(stat -c %a "$log_dir")" = 700 ] || fail "$name: log folder mode $(stat -c %a "$log_dir")"
  local first
  first=$(grep '(Exc)' "${logs[0]}" | head -n 2)
  grep -qF "settings file: \"$settings\"" <<<"$first" || fail "$name: first trace lines: $first"
  grep -qF "log folder: \"$log_dir\"" <<<"$first" || fail "$name: first trace lines: $first"
}

expect_stderr() {
  grep -qF "$1" "$err" || fail "$name: expected on standard error: $1; got: $(cat "$err")"
}

# No settings file anywhere: the station names the user's file it looked for.
name=none
run_station $name
expect_stderr "tarvel_calib: Нет файла настроек: $home/config/tarvel_calib/tarvel_calib.json"
check_log "$home/config/tarvel_calib/tarvel_calib.json"
[ "$(stat -c %a "$home/config/tarvel_calib")" = 700 ] || fail "$name: settings folder mode"

# The user's own settings file without a server address.
name=user
mkdir -p "$scratch/$name/config/tarvel_calib"
echo '{"serial_1": "ttyS0"}' >"$scratch/$name/config/tarvel_calib/tarvel_calib.json"
run_station $name
expect_stderr "tarvel_calib: Не задан адрес сервера: ключ \"server_url\" в файле настроек. Файл настроек: $home/config/tarvel_calib/tarvel_calib.json"
check_log "$home/config/tarvel_calib/tarvel_calib.json"

# Only a read-only system default: read from there, and left as it was.
name=default
mkdir -p "$scratch/$name/etc-xdg/tarvel_calib"
default=$scratch/$name/etc-xdg/tarvel_calib/tarvel_calib.json
echo '{"server_timeout_ms": 5000}' >"$default"
chmod 444 "$default"
chmod 555 "$scratch/$name/etc-xdg/tarvel_calib"
run_station $name
expect_stderr "tarvel_calib: Не задан адрес сервера: ключ \"server_url\" в файле настроек. Файл настроек: $default"
check_log "$default"
[ "$(cat "$default")" = '{"server_timeout_ms": 5000}' ] || fail "$name: the default was changed"
[ ! -e "$home/config/tarvel_calib/tarvel_calib.json" ] || fail "$name: a user file was written"
# The example settings file: every key at its default, each one taken as it is (no trace line refuses a
# value). With an unreachable server the station gets past its settings to the sign-in, where, offscreen and
# without a password in the file, nobody could sign in.
example=$root/usr/share/doc/tarvel-calib/examples/tarvel_calib.json
[ -s "$example" ] || fail "package lacks the example settings file"
name=example
mkdir -p "$scratch/$name/config/tarvel_calib"
sed 's|"server_url": "[^"]*"|"server_url": "https://127.0.0.1:9"|' "$example" \
  >"$scratch/$name/config/tarvel_calib/tarvel_calib.json"
chmod 600 "$scratch/$name/config/tarvel_calib/tarvel_calib.json"
run_station $name
expect_stderr 'tarvel_calib: sign-in needs a person at the display: the settings file has no "pass"'
check_log "$home/config/tarvel_calib/tarvel_calib.json"
if grep -h 'settings key' "$home"/data/tarvel_calib/log/*.log; then
  fail "$name: the example holds a value the station refuses"
fi

# The man page lists every settings key.
man_text=$(zcat "$root/usr/share/man/man1/tarvel_calib.1.gz")
for key in $(grep -o '^ *"[a-z_0-9]*":' "$example" | tr -d ' ":') pass last_user; do
  grep -q "^\.B.* $key\b\|^\.B $key\$\|^\.BR $key " <<<"$man_text" || fail "the man page does not list the key $key"
done
# ... and every option, and the run records file.
for option in report since until modem csv log_level; do
  grep -q "^\.B.*\\\\-\\\\-$option\b" <<<"$man_text" || fail "the man page does not name --$option"
done
grep -q 'tarvel_calib.records.sqlite' <<<"$man_text" || fail "the man page does not name the run records file"
# The example names no port of another system.
grep -q 'COM[0-9]' "$example" && fail "the example settings file names a COM port"
echo "installed station: all cases passed"
