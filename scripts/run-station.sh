#!/usr/bin/env bash
# The demo: a complete calibration station against the production-server stand-in and two virtual
# meters (a three-phase reference meter and a three-phase meter under calibration) on pseudo-terminals.
# On this display when there is one, else under Xvfb: there the script presses the connect button
# itself, waits for the calibration to end (at most 90 s) and saves demo-run/screenshot.png.
# Options: see usage below.
set -euo pipefail
usage() {
  cat <<'USAGE'
Usage: scripts/run-station.sh [--seconds N] [--role otc] [--line-db] [--positions N] [-- STATION_ARGUMENTS...]
The demo: a calibration station against the production-server stand-in and two virtual meters.
On this display when there is one, else under Xvfb, where the script presses the connect button
itself, waits for the end (at most 90 s) and saves demo-run/screenshot.png.

  --seconds N   with a display: end the demo after N seconds (default: when the station window
                closes); under Xvfb: keep the station running N seconds after the screenshot
                (default 1), then end it
  --role otc    the final-inspection station instead, one virtual meter
                (sim/benches/inspection.json); under Xvfb the script also types the meter's
                serial number into the dialog
  --line-db     a throwaway PostgreSQL line database: a calibration station and then an
                inspection station of the same meter forward their runs to it; the demo ends
                with the meter's history across both stations and the line report
  --positions N a bench of N positions (2 to 8) against the one reference meter, on a series
                circuit: port 1 the reference, ports 2 to N+1 the meters (serial_3 and up); the
                second position's relay lets the current flow while open, so it fails at the
                relay test; under Xvfb the script saves demo-run/screenshot-positions.png
  -h, --help    print this help and exit
  --            the arguments after it go to the station (tarvel_calib --help lists them)
USAGE
}
refuse() {
  echo "run-station.sh: $1" >&2
  echo "Try 'scripts/run-station.sh --help'." >&2
  exit 2
}
seconds=0
role=calib
line_db=0
positions=0
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --seconds)
      [ $# -ge 2 ] || refuse "--seconds needs a number of seconds"
      [[ "$2" =~ ^[0-9]+$ ]] || refuse "--seconds needs a number of seconds, not '$2'"
      seconds=$2; shift 2 ;;
    --role)
      [ $# -ge 2 ] || refuse "--role needs calib or otc"
      [ "$2" = otc ] || [ "$2" = calib ] || refuse "--role needs calib or otc, not '$2'"
      role=$2; shift 2 ;;
    --line-db) line_db=1; shift ;;
    --positions)
      [ $# -ge 2 ] || refuse "--positions needs a number from 2 to 8"
      [[ "$2" =~ ^[2-8]$ ]] || refuse "--positions needs a number from 2 to 8, not '$2'"
      positions=$2; shift 2 ;;
    --) shift; break ;;
    *) refuse "unknown option '$1'" ;;
  esac
done
cd "$(dirname "$0")/.."
root=$(pwd)
bench=sim/benches/demo_three_phase.json
[ "$role" = otc ] && bench=sim/benches/inspection.json
[ -n "${TARVEL_DEMO_BENCH:-}" ] && bench=$TARVEL_DEMO_BENCH
[ "$role" = otc ] && [ "$positions" -gt 0 ] && refuse "--positions is for the calibration station"
# A bench of several positions: the bench file's meter copied to each position.
bench_args=()
seed=sim/server/seeds/demo.json
if [ "$positions" -gt 0 ]; then
  bench_args=(--positions "$positions" --circuit series --fault meter-2:current_relay_open)
  seed=sim/server/seeds/demo_positions.json
fi

# TARVEL_DEMO_PREBUILT=1: build/ holds the programs already (the test of two demos at once).
if [ "${TARVEL_DEMO_PREBUILT:-}" != 1 ]; then
  bash scripts/install-deps.sh
  # The same build folder and build type as scripts/run-tests.sh, so that switching between them rebuilds
  # nothing; only what the demo runs is built.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "${JOBS:-$(nproc)}" --target tarvel_calib station_sim
fi

# --- The line database (--line-db) -----------------------------------------------------------------
# A cluster of its own under /tmp/tarvel-demo/line-db (as the user postgres when run as root: the
# server refuses root), reached over a Unix socket there only. The demo then runs itself twice, as a
# calibration station and as an inspection station of the same meter, each signing in with a login of
# its own and a password file of mode 0600; each station's runs are forwarded as they end (and once
# more after it, for anything still waiting), and a reader prints the meter's history and the report.
if [ "$line_db" = 1 ]; then
  ldb=/tmp/tarvel-demo/line-db
  ldb_port=54329
  pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [ -n "$pgbin" ] || { echo "run-station.sh: no PostgreSQL server programs under /usr/lib/postgresql" >&2; exit 1; }
  as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
  ldb_stop() { as_pg "$pgbin/pg_ctl" -D "$ldb/data" -m fast -w stop >/dev/null 2>&1 || true; }
  mkdir -p /tmp/tarvel-demo "$root/demo-run/line-db"
  [ -d "$ldb/data" ] && ldb_stop
  rm -rf "$ldb"
  mkdir -p "$ldb"
  if [ "$(id -u)" = 0 ]; then chown postgres "$ldb"; chmod 755 /tmp/tarvel-demo; fi
  as_pg "$pgbin/initdb" -D "$ldb/data" -U postgres --auth=trust -E UTF8 --locale=C >"$root/demo-run/line-db/initdb.log"
  printf 'local all postgres trust\nlocal all all scram-sha-256\n' | as_pg tee "$ldb/data/pg_hba.conf" >/dev/null
  as_pg "$pgbin/pg_ctl" -D "$ldb/data" -l "$ldb/server.log" -w \
    -o "-c listen_addresses= -c unix_socket_directories=$ldb -p $ldb_port" start >/dev/null
  trap ldb_stop EXIT
  admin="host=$ldb port=$ldb_port dbname=line user=postgres"
  as_pg "$pgbin/psql" -q -h "$ldb" -p "$ldb_port" -U postgres -d postgres -c "CREATE DATABASE line"
  build/bin/tarvel_calib --line-db-migrate --line-db "$admin"
  umask 077
  for login in demo_calib demo_otc demo_reader; do
    secret=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
    printf '%s\n' "$secret" >"$root/demo-run/line-db/$login.password"
    role_of=tarvel_line_station
    [ "$login" = demo_reader ] && role_of=tarvel_line_reader
    as_pg "$pgbin/psql" -q -h "$ldb" -p "$ldb_port" -U postgres -d line \
      -c "CREATE ROLE $login LOGIN PASSWORD '$secret' IN ROLE $role_of"
  done
  # The inspection bench's meter is the one the calibration bench calibrates.
  demo_modem=$(awk -F: '/"modem"/ {gsub(/[ ,]/, "", $2); m = $2} END {print m}' sim/benches/demo_three_phase.json)
  sed "s/\"modem\": [0-9]*/\"modem\": $demo_modem/" sim/benches/inspection.json >"$root/demo-run/line-db/inspection.json"
  for station_role in calib otc; do
    login=demo_calib
    bench_file=""
    if [ "$station_role" = otc ]; then
      login=demo_otc
      bench_file=$root/demo-run/line-db/inspection.json
    fi
    echo "--- the $station_role station, signed in to the line database as $login"
    TARVEL_DEMO_LINE_DB="host=$ldb port=$ldb_port dbname=line user=$login" \
      TARVEL_DEMO_LINE_DB_PASSWORD_FILE=$root/demo-run/line-db/$login.password TARVEL_DEMO_BENCH=$bench_file \
      bash scripts/run-station.sh --role "$station_role" -- "$@" || true
    demo-run/station/tarvel_calib --line-db-forward || true
  done
  reader=(--line-db "host=$ldb port=$ldb_port dbname=line user=demo_reader"
    --line-db-password-file "$root/demo-run/line-db/demo_reader.password")
  echo "--- the demo meter $demo_modem across the line"
  build/bin/tarvel_calib --history "$demo_modem" "${reader[@]}" | tee "$root/demo-run/line-db/history.txt"
  echo "--- the line report"
  build/bin/tarvel_calib --report --line "${reader[@]}" | tee "$root/demo-run/line-db/report.txt"
  exit 0
fi
# --- end of the line database

demo=$root/demo-run
mkdir -p "$demo/station"
# The meters' links of this run in a folder of its own, so that two demos on one machine (two users, two
# checkouts) never share them; the bench is copied with its links moved there.
links=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-demo.XXXXXX")
sed "s|/tmp/tarvel-demo/|$links/|g" "$bench" >"$links/bench.json"
bench=$links/bench.json
# The waits below read this run's trace lines only, and the records are this run's meters.
rm -rf "$demo/station/log" "$demo"/station/tarvel_calib.records.sqlite*
cp build/bin/tarvel_calib "$demo/station/tarvel_calib"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$links"
}
trap cleanup EXIT

# The whole screen, with every window the station shows painted over it from its own contents: a
# capture of the root window alone leaves dialogs and menus black. Larger windows first, so that
# dialogs and menus end on top of the main window.
screenshot() {
  local out=$1 work id x y w h layers=() args=()
  work=$(mktemp -d)
  if ! import -display "$DISPLAY" -window root "$work/screen.png" 2>/dev/null; then
    xwd -root -display "$DISPLAY" | convert xwd:- "$work/screen.png" || { rm -rf "$work"; return 1; }
  fi
  args=("$work/screen.png")
  if command -v xdotool >/dev/null; then
    local frames="" frame parent
    for id in $(xdotool search --onlyvisible --pid "$station" 2>/dev/null || true); do
      # The window manager's frame around it (title bar and border) first, once per frame.
      frame=$id
      while parent=$(xwininfo -tree -id "$frame" 2>/dev/null | awk '/Parent window id/ {print $4}') &&
        [ -n "$parent" ] && [ "$(xwininfo -tree -id "$frame" | awk '/Root window id/ {print $4}')" != "$parent" ]; do
        frame=$parent
      done
      if [ "$frame" != "$id" ] && [[ " $frames " != *" $frame "* ]]; then
        frames="$frames $frame"
        read -r x y w h < <(xwininfo -id "$frame" 2>/dev/null | awk -F: '
          /Absolute upper-left X/ {x=$2} /Absolute upper-left Y/ {y=$2}
          /^ *Width/ {w=$2} /^ *Height/ {h=$2} END {print x+0, y+0, w+0, h+0}')
        if [ "${w:-0}" -gt 1 ] && import -display "$DISPLAY" -window "$frame" "$work/$frame.png" 2>/dev/null; then
          layers+=("$((w * h + 1)) $frame $x $y")
        fi
      fi
      # The window's own place on the screen (inside the window manager's frame).
      read -r x y w h < <(xwininfo -id "$id" 2>/dev/null | awk -F: '
        /Absolute upper-left X/ {x=$2} /Absolute upper-left Y/ {y=$2}
        /^ *Width/ {w=$2} /^ *Height/ {h=$2} END {print x+0, y+0, w+0, h+0}')
      [ "${w:-0}" -gt 1 ] && [ "${h:-0}" -gt 1 ] || continue
      import -display "$DISPLAY" -window "$id" "$work/$id.png" 2>/dev/null || continue
      layers+=("$((w * h)) $id $x $y")
    done
  fi
  if [ ${#layers[@]} -gt 0 ]; then
    while read -r _ id x y; do
      args+=("$work/$id.png" -geometry "+$x+$y" -composite)
    done < <(printf '%s\n' "${layers[@]}" | sort -rn)
  fi
  convert "${args[@]}" "$out"
  local rc=$?
  rm -rf "$work"
  return $rc
}

# The bench's console (faults switched while it runs) is fed through a pipe the script holds open.
console=$demo/console
rm -f "$console"
mkfifo "$console"
exec 3<>"$console"
build/bin/station_sim --bench "$bench" "${bench_args[@]}" --line-rate 9600 --server --seed "$seed" \
  --data "$demo/standin" --console <"$console" >"$demo/station_sim.out" 2>"$demo/station_sim.log" &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q '^ready' "$demo/station_sim.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ready' "$demo/station_sim.out" || { cat "$demo/station_sim.log" >&2; echo "station_sim did not start" >&2; exit 1; }
url=$(awk '$1=="standin" && $2=="url" {print $3}' "$demo/station_sim.out")
ca=$(awk '$1=="standin" && $2=="ca_file" {print $3}' "$demo/station_sim.out")
etalon=$(awk '$1=="meter" && $2=="etalon" {print $5}' "$demo/station_sim.out")
meter=$(awk '$1=="meter" && $2=="meter" {print $5}' "$demo/station_sim.out")
user=operator
pass=operator-demo
port_2=$meter
if [ "$role" = otc ]; then
  # One meter, on port 1.
  etalon=$meter
  port_2=""
  user=otc
  pass=otc-demo
fi

# The demo user's password sits in the settings file so that the station signs in by itself.
settings=$demo/station/tarvel_calib.json
umask 077
cat >"$settings" <<JSON
{
  "server_url": "$url",
  "update_url": "$url",
  "telecom_url": "$url",
  "ca_file": "$ca",
  "extra_ports": ["$etalon", "$port_2"],
  "serial_1": "$etalon",
  "serial_2": "$port_2",
  "bs_id": "7",
  "users": {"operator": {}, "otc": {}},
  "last_user": "$user",
  "pass": "$pass"
}
JSON
chmod 600 "$settings"
# The line database this run's station forwards to (set by the --line-db demo above).
if [ -n "${TARVEL_DEMO_LINE_DB:-}" ]; then
  sed -i '$d' "$settings"
  sed -i '$s/$/,/' "$settings"
  printf '  "line_db": "%s",\n  "line_db_password_file": "%s"\n}\n' "$TARVEL_DEMO_LINE_DB" \
    "$TARVEL_DEMO_LINE_DB_PASSWORD_FILE" >>"$settings"
fi
if [ "$positions" -gt 0 ]; then
  # Positions 2 to N on serial_3 and up, and the circuit, added to the settings written above.
  more=""
  for k in $(seq 2 "$positions"); do
    link=$(awk -v n="meter-$k" '$1=="meter" && $2==n {print $5}' "$demo/station_sim.out")
    more="$more\"serial_$((k + 1))\": \"$link\", "
    sed -i "s|\"extra_ports\": \[|\"extra_ports\": [\"$link\", |" "$settings"
  done
  sed -i "s|^{\$|{ $more\"circuit\": \"series\",|" "$settings"
fi
echo "stand-in: $url   meters: $etalon $meter   settings: $settings"

if [ -n "${DISPLAY:-}" ]; then
  "$demo/station/tarvel_calib" "$@" &
  station=$!
else
  # A display no one else uses: the server picks a free number and says which.
  Xvfb -displayfd 9 -screen 0 1280x800x24 9>"$links/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do
    [ -s "$links/display" ] && break
    sleep 0.1
  done
  [ -s "$links/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=:$(tr -d '[:space:]' <"$links/display")
  echo "display: $DISPLAY"
  sleep 1
  # A window manager, so that the station's window is maximised and shows its title.
  openbox >/dev/null 2>&1 &
  wm=$!
  pids+=($wm)
  sleep 1
  "$demo/station/tarvel_calib" "$@" &
  station=$!
  pids+=($station)
  # Let it sign in, then press the connect button with the middle mouse button, as an operator may.
  sleep 4
  if command -v xdotool >/dev/null; then
    xdotool mousemove 900 300 click 2 || true
  fi
  if [ "$positions" -gt 0 ]; then
    # Every position calibrates at once; the bench run ends when the last one has (each ends with its
    # stop line). The tiles show each position's verdict, the second one's reason.
    for _ in $(seq 1 120); do
      sleep 1
      [ "$(grep -hs "to_state 0" "$demo"/station/log/*.log | wc -l)" -ge "$positions" ] && { sleep 2; break; }
    done
    screenshot "$demo/screenshot-positions.png" && echo "screenshot: $demo/screenshot-positions.png"
  elif [ "$role" = otc ]; then
    # The operator types the meter's serial number (its modem number, as the bench announces it) into
    # the serial-number dialog, titled "Серийный номер", and confirms it with Enter; the
    # screenshot shows the pass, or where the inspection stopped (at most 90 s).
    serial=$(awk '$1=="meter" && $2=="meter" {print $3}' "$demo/station_sim.out")
    typed=""
    for _ in $(seq 1 90); do
      sleep 1
      if [ -z "$typed" ] && command -v xdotool >/dev/null; then
        dialog=""
        for w in $(xdotool search --onlyvisible --class tarvel_calib 2>/dev/null || true); do
          [ "$(xdotool getwindowname "$w" 2>/dev/null || true)" = "Серийный номер" ] && dialog=$w
        done
        if [ -n "$dialog" ]; then
          xdotool windowactivate --sync "$dialog" type --delay 50 "$serial" || true
          xdotool key --delay 50 Return || true
          typed=$serial
          echo "serial number typed: $serial"
        fi
      fi
      if grep -qs "ОТК пройдено" "$demo"/station/log/*.log; then
        sleep 1
        break
      fi
    done
  else
    # Three meters in a row: the first passes, the second has its relay's current flowing while open
    # (it fails at the relay test), the third passes. The series: the step strip during the first run,
    # the failed run's reason, the statistics view, and the end (screenshot.png).
    shot() { screenshot "$demo/$1" && echo "screenshot: $demo/$1"; }
    stops() { grep -hs "to_state 0" "$demo"/station/log/*.log | wc -l; }
    wait_stops() {
      for _ in $(seq 1 90); do
        sleep 1
        [ "$(stops)" -ge "$1" ] && { sleep 1; return 0; }
      done
      return 1
    }
    # The relay test takes a few seconds: the strip shows the steps done and the one running.
    for _ in $(seq 1 120); do
      sleep 0.5
      if grep -qs "to_state 7" "$demo"/station/log/*.log; then
        sleep 2
        shot screenshot-1-steps.png
        break
      fi
    done
    wait_stops 1 || true
    for run in 2 3; do
      if [ "$run" = 2 ]; then
        echo "fault meter current_relay_open on" >&3
      else
        echo "fault meter current_relay_open off" >&3
      fi
      # The connect button takes a new press 10 s after the last one. A press counts once the meters
      # are found and the calibration starts; a port that went away as it opened is pressed again.
      for _ in 1 2 3 4; do
        sleep 11
        started=$(grep -hs "to_state 2$" "$demo"/station/log/*.log | wc -l)
        xdotool mousemove 900 300 click 2 || true
        sleep 3
        [ "$(grep -hs "to_state 2$" "$demo"/station/log/*.log | wc -l)" -gt "$started" ] && break
      done
      wait_stops "$(($(stops) + 1))" || true
      [ "$run" = 2 ] && shot screenshot-2-failed.png
    done
    # The screenshot paints each window from its own contents, so the dialog shows over the station.
    for w in $(xdotool search --name "^Tarvel_calib" 2>/dev/null || true); do
      xdotool windowfocus --sync "$w" 2>/dev/null || true
    done
    xdotool key F6 || true
    sleep 3
    shot screenshot-3-statistics.png
    xdotool key Escape || true
    sleep 1
    "$demo/station/tarvel_calib" --report --csv >"$demo/report.csv" && echo "report: $demo/report.csv" && cat "$demo/report.csv"
  fi
  screenshot "$demo/screenshot.png" && echo "screenshot: $demo/screenshot.png"
  [ "$seconds" -gt 0 ] || seconds=1
fi
if [ "$seconds" -gt 0 ]; then
  sleep "$seconds"
  kill "$station" 2>/dev/null || true
fi
wait "$station" || true
