#!/usr/bin/env bash
# Measures how long the application takes from its start to the first page
# on screen: on a fresh home (first start: the database is created), on a
# set-up one (a copy of a home an earlier start has set up, same wizard
# page) and on a configured one (set up, with a model: the chat page).
# WebKitWebDriver starts the real window under Xvfb; the
# page marks the moment its first page is rendered, and the time from the
# session request to that mark is printed as a table, with the part spent
# inside the page (from the start of its loading to the mark).
#   scripts/bench_ui_start.sh [runs]      (default 5 runs of each kind)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVANE_BUILD_DIR:-$root/build}
app=$build/sorvanebot
runs=${1:-5}

# A private X display and session bus, as the end-to-end tests use.
if [[ -z ${SORVANE_BENCH_DESKTOP:-} ]]; then
  SORVANE_BENCH_DESKTOP=1 exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- "$0" "$@" 2> >(grep -v -e '^dbus-daemon' -e '^SpiRegistry' >&2)
fi
export NO_AT_BRIDGE=1 GTK_A11Y=none
[[ -x $app ]] || { echo "build the application first: $app is missing" >&2; exit 1; }

work=$(mktemp -d)
driver=""
trap '[[ -n $driver ]] && kill $driver 2>/dev/null; rm -rf "$work"' EXIT

# The driver starts the application with its own environment, so each run
# gets a driver of its own with a fresh home.
start_driver() {  # home
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  HOME=$1 XDG_DATA_HOME=$1/data WebKitWebDriver --port="$port" >>"$work/driver.log" 2>&1 &
  driver=$!
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/status" >/dev/null && return 0
    sleep 0.05
  done
  echo "WebKitWebDriver did not start" >&2
  return 1
}

stop_driver() {
  kill "$driver" 2>/dev/null || true
  wait "$driver" 2>/dev/null || true
  driver=""
}

wd() {  # method path [json body] -> response body
  curl -s -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "http://127.0.0.1:$port$2"
}
json() { python3 -c "import json,sys; v=json.load(sys.stdin)$1; print('' if v is None else v)"; }
now_ms() { python3 -c 'import time; print(int(time.time()*1000))'; }

caps=$(python3 -c 'import json,sys; print(json.dumps({"capabilities": {"alwaysMatch": {
  "webkitgtk:browserOptions": {"binary": sys.argv[1], "args": ["--automation"]}}}}))' "$app")
# The mark's epoch time and its time since the page began to load.
mark='var m = performance.getEntriesByName("sorvane:first-page")[0]; return m ? [performance.timeOrigin + m.startTime, m.startTime].join(" ") : null;'
script=$(python3 -c 'import json,sys; print(json.dumps({"script": sys.argv[1], "args": []}))' "$mark")

one_run() {  # kind [home] -> "total page" milliseconds: session request to first page, page load to first page
  local home=${2:-$work/home-$RANDOM$RANDOM}
  mkdir -p "$home/.sorvanebot" "$home/data"
  if [[ $1 == set-up || $1 == configured ]]; then
    rm -rf "$home" && cp -a "$work/template" "$home"
  fi
  if [[ $1 == configured ]]; then
    printf '{\n  "apiKey": "sk-bench-0000000000",\n  "baseUrl": "http://127.0.0.1:9/v1",\n  "model": "bench"\n}\n' \
      >"$home/.sorvanebot/config.json"
  fi
  start_driver "$home"
  local t0 session shown=""
  t0=$(now_ms)
  session=$(wd POST /session "$caps" | json "['value']['sessionId']")
  for _ in $(seq 200); do
    shown=$(wd POST "/session/$session/execute/sync" "$script" | json "['value']")
    [[ -n $shown ]] && break
    sleep 0.02
  done
  wd DELETE "/session/$session" >/dev/null
  stop_driver
  [[ -n $shown ]] || { echo "the first page never appeared" >&2; return 1; }
  python3 -c "a, b = map(float, '$shown'.split()); print(round(a - $t0), round(b))"
}

# The set-up home: what one earlier start left behind.
one_run fresh "$work/template" >/dev/null

printf '%-12s %8s %8s %8s %14s\n' "first page" "min ms" "median" "max ms" "in page (med)"
for kind in fresh set-up configured; do
  results=()
  for _ in $(seq "$runs"); do results+=("$(one_run $kind)"); done
  python3 - "$kind" "${results[@]}" <<'PY'
import statistics, sys
runs = [tuple(map(int, r.split())) for r in sys.argv[2:]]
total = sorted(r[0] for r in runs)
page = statistics.median(r[1] for r in runs)
print("%-12s %8d %8d %8d %14d" % (sys.argv[1], total[0], statistics.median(total), total[-1], page))
PY
done
