#!/usr/bin/env bash
# Configures and builds everything into build/ (app, tests, benchmarks).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVANE_BUILD_DIR:-$root/build}
jobs=${SORVANE_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j "$jobs" "$@"
