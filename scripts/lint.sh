#!/usr/bin/env bash
# Static checks: clang-tidy (.clang-tidy) on every src/ source with the compile database of a built folder
# (default build/; the build makes the generated form headers), clang-format on every C++ file, and the
# include walls. Exits non-zero when any of them finds something.
# Usage: scripts/lint.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${JOBS:-$(nproc)}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
format=$(command -v clang-format-14 || command -v clang-format)
status=0

if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: no $build/compile_commands.json; configure and build first" >&2
  exit 2
fi

echo "-- clang-tidy"
log=$build/clang-tidy.log
if ! git ls-files -z 'src/*.cpp' | xargs -0 -P "$jobs" -n 4 "$tidy" -p "$build" --quiet >"$log" 2>&1; then
  grep -E 'warning:|error:' "$log" || tail -n 20 "$log"
  echo "lint: clang-tidy findings (all of them in $log)" >&2
  status=1
fi

echo "-- clang-format"
git ls-files -z -- 'src/*.cpp' 'src/*.h' 'sim/*.cpp' 'sim/*.h' 'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp' 'fuzz/*.h' \
  'bench/*.cpp' 'bench/*.h' | xargs -0 "$format" --dry-run -Werror || status=1

echo "-- walls"
# Protocol and logging code includes no widget or network header; the connection panel (widget_*) in
# link/ belongs to the panels library.
if git grep -n -E '#include <Q(tWidgets|tNetwork|tGui|Widget|Application|Dialog|MessageBox|Network|Ssl|Tcp|Udp)' \
    -- 'src/config/*' 'src/link/*' 'src/meter/*' 'src/dlms/*' 'src/logging/*' ':!src/link/widget_*'; then
  echo "lint: a widget or network header above in config/, link/, meter/, dlms/ or logging/" >&2
  status=1
fi
# The configuration sits below everything that reads it: it includes only its own and logging headers
# (a header-only one, such as the meter commands, would pass the link walls).
if git grep -n -E '#include "(app|calibration|dlms|inspection|link|meter|server)/' -- 'src/config/*'; then
  echo "lint: config/ includes a header from above it" >&2
  status=1
fi
# The station never waits in a nested event loop: steps are coroutines. The main loop and the start-up's
# modal sign-in dialog are the only loops that run.
if git grep -n -E 'QEventLoop|processEvents|exec\(\)|QMessageBox::(warning|critical|information|question)\(|QInputDialog::get' \
    -- 'src/*' | grep -v -E '^[^:]+:[0-9]+: *//' | grep -v -E '^src/app/main\.cpp:.*app\.exec\(\)|^src/app/mainwindow\.cpp:.*dialog->exec\(\)'; then
  echo "lint: a nested event loop above (a wait in src/ is a coroutine, a box or dialog opens with open())" >&2
  status=1
fi
# Sim headers are named with their sim/ prefix, so that "meter/..." or "server/..." always means src/.
while IFS=: read -r file inc; do
  case $inc in sim/* | ../*) continue ;; esac
  [ -f "sim/$inc" ] || continue
  local_file=$(dirname "$file")/$inc
  if [ -f "$local_file" ] && [ "$(realpath "$local_file")" != "$(realpath "sim/$inc")" ]; then
    continue
  fi
  echo "$file: #include \"$inc\" names a sim header; write \"sim/$inc\"" >&2
  status=1
done < <(git grep -E '^#include "' -- 'sim/*.cpp' 'sim/*.h' 'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp' |
  sed -E 's/^([^:]+):#include "([^"]+)".*/\1:\2/')
# A child process is started through a QProcess subclass (tests/sim_cli/child_process.h): qemu-user, which
# runs the arm64 suite, refuses the clone flag Qt forks a plain QProcess with.
if git grep -n -E '(\bQProcess [a-z_][A-Za-z0-9_]*( *[;({=]|$)|new QProcess\b|QProcess::execute\()' \
    -- 'src/*' 'sim/*' 'tests/*' 'bench/*' ':!tests/sim_cli/child_process.*'; then
  echo "lint: a plain QProcess above; use child_process (or another subclass) so that it also runs under qemu-user" >&2
  status=1
fi

if [ "$status" -eq 0 ]; then
  echo "lint: clean"
fi
exit "$status"
