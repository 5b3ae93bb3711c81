#!/usr/bin/env bash
# Builds and runs every benchmark, printing one table per program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVANE_BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
for b in "$build"/bench/bench_*; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true "$@"
done
