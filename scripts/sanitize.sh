#!/usr/bin/env bash
# Builds the unit tests and fuzz targets with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ and runs them. Slower than the
# normal test run; for local checks before a larger change lands.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVANE_ASAN_DIR:-$root/build-asan}
jobs=${SORVANE_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSORVANE_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -O1" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
ninja -C "$build" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600)
