#!/usr/bin/env bash
# Runs the end-to-end tests against the real window: tests/e2e/run.sh <build dir>
# Each test file gets its own X display, session bus and HOME (lib/harness.mjs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
cd "$here"

# Install exactly what the lockfile says, once per lockfile change.
stamp=node_modules/.lock-stamp
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi

rm -rf "$build/e2e-artifacts"
mkdir -p "$build/e2e-artifacts"
export SORVANE_BUILD_DIR=$build
shopt -s nullglob
files=(*.test.mjs)
# Each file runs the application's window (its web processes, a display,
# a session bus, the driver, for some a Chromium too): about 1.5 GiB.
. "$here/../../scripts/waiting_jobs.sh"
cores=${SORVANE_JOBS:-$(nproc)}
jobs=$(waiting_jobs "$cores" 1536)
# Each application process writes its debug and setup files into a
# directory of its own (SORVANE_DEBUG_LOG_DIR, set per home by the harness),
# so files that read them back may run side by side.
jobs=${SORVANE_E2E_JOBS:-$jobs}
echo "end-to-end: $jobs files at once"
exec node --test --test-concurrency="$jobs" --test-timeout=300000 "${files[@]}"
