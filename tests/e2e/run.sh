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
jobs=${SORVANE_JOBS:-$(nproc)}
exec node --test --test-concurrency="$jobs" --test-timeout=300000 "${files[@]}"
