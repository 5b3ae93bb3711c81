#!/usr/bin/env bash
# Builds everything and runs every test: unit tests through ctest, the web
# interface's own tests, then the end-to-end tests against the real window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVANE_BUILD_DIR:-$root/build}
jobs=${SORVANE_JOBS:-$(nproc)}
"$root/scripts/build.sh"

# The files of the change each compiled on its own (the last commit, all of
# a merged branch when it is a merge, and edits not yet committed): about
# 10-35 s on two cores for a usual change.
alone_base=${SORVANE_ALONE_BASE:-HEAD~1}
if git -C "$root" rev-parse -q --verify "$alone_base^{commit}" >/dev/null 2>&1; then
  echo "== sources compiled alone (changed since $alone_base)"
  "$root/scripts/check_alone.sh" "$alone_base"
else
  echo "== sources compiled alone: skipped, no revision $alone_base to compare with"
fi

# Unit tests start the npm MCP servers of the test peers.
"$root/tests/peers/install.sh"

echo "== unit tests"
# Many unit tests spend much of their time waiting on timers, loopback peers
# and child processes, so a small machine runs at least four at once: on two
# cores that halved the wall time at the same CPU time.
unit_jobs=${SORVANE_UNIT_JOBS:-$((jobs < 4 ? 4 : jobs))}
(cd "$build" && ctest --output-on-failure -j "$unit_jobs" --timeout 300 -LE page_waits)
# The real-browser tests mostly wait on their pages: a browser (Chromium or
# WebKit) with its display takes up to about a GiB.
. "$root/scripts/waiting_jobs.sh"
wait_jobs=${SORVANE_WAIT_JOBS:-$(waiting_jobs "$jobs" 1024)}
echo "== real-browser tests, $wait_jobs at once"
(cd "$build" && ctest --output-on-failure -j "$wait_jobs" --timeout 300 -L page_waits)

if [[ -f $root/ui/package.json ]] && grep -q '"test"' "$root/ui/package.json"; then
  echo "== web interface tests"
  (cd "$root/ui" && npm test --silent)
fi

if [[ -x $root/tests/peers/run.sh ]]; then
  echo "== model peer checks with the official SDK clients"
  "$root/tests/peers/run.sh" "$build"
fi

if [[ -x $root/tests/e2e/run.sh ]]; then
  echo "== end-to-end tests"
  "$root/tests/e2e/run.sh" "$build"
fi
echo "== all tests passed"
