#!/usr/bin/env bash
# Builds and runs every benchmark, printing one table per program: the
# programs in build/bench, then the page benchmarks in bench/*.mjs (which
# need the end-to-end and peer packages: npm ci in tests/e2e and tests/peers).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVANE_BUILD_DIR:-$root/build}
# Benchmarks that measure are optimized, also where CI=true builds them
# only to check that they compile.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_BENCH_CHECK_ONLY=OFF >/dev/null
"$root/scripts/build.sh"
for b in "$build"/bench/bench_*; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true "$@"
done
for m in "$root"/bench/*.mjs; do
  [[ -e $m ]] || continue
  echo "== $(basename "$m")"
  if [[ -d $root/tests/e2e/node_modules && -d $root/tests/peers/node_modules ]]; then
    SORVANE_BUILD_DIR=$build node "$m"
  else
    echo "skipped: npm ci in tests/e2e and tests/peers first"
  fi
done
