#!/usr/bin/env bash
# Builds the tests with sanitizers and runs them. Slower than the normal
# test run; for local checks before a larger change lands.
#
#   scripts/sanitize.sh          every unit test and fuzz target under
#                                AddressSanitizer and UBSan, in build-asan/
#   scripts/sanitize.sh thread   the tests of the pieces that share data
#                                across threads under ThreadSanitizer, in
#                                build-tsan/
#
# Further arguments go to ctest (-R to run fewer). The run fails when a
# test fails or when any sanitizer report was written, even by a program
# that exited 0 (a pool thread may still be writing one after its test
# passed): the reports go to files, shown after the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${SORVANE_JOBS:-$(nproc)}
mode=address
if [[ ${1:-} == thread ]]; then
  mode=thread
  shift
fi

# The thread mode runs the test folders (ctest labels) of the pieces that
# share data across threads, so that a new test of theirs comes along: the
# turn queue, the debug logs' writer, the seen ids, the task count, the
# blocking pool and the WebSocket client (core), the log copier and the
# settings memo (database), the log centre's writer, and the channels whose
# connections and setup runs use the WebSocket client.
thread_folders=(core database log_center dingtalk feishu custom_channel)

# Line tables are enough for the reports' stacks; the library is shared
# (see CMakeLists.txt).
config=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DBUILD_SHARED_LIBS=ON -DSORVANE_BUILD_BENCH=OFF)
if [[ $mode == address ]]; then
  build=${SORVANE_ASAN_DIR:-$root/build-asan}
  cmake -S "$root" -B "$build" "${config[@]}" \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -O1" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  ninja -C "$build" -j "$jobs"
  select=()
else
  build=${SORVANE_TSAN_DIR:-$root/build-tsan}
  mkdir -p "$build"
  # g++ 12's ThreadSanitizer does not intercept pthread_mutex_clocklock
  # (std::timed_mutex::try_lock_until); every program gets a stand-in that
  # hands the wait to one it does intercept.
  gcc -O1 -c "$root/scripts/sanitize/clocklock.c" -o "$build/clocklock.o"
  cmake -S "$root" -B "$build" "${config[@]}" -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread $build/clocklock.o" >/dev/null
  ninja -C "$build" -j "$jobs" "${thread_folders[@]/#/test_}"
  select=(-L "^(page_waits:)?($(IFS='|'; echo "${thread_folders[*]}"))\$")
fi

# Unit tests start the npm MCP servers of the test peers.
"$root/tests/peers/install.sh"

# Each report goes to <sanitizer>.<program>.<pid> here, child programs' too.
reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS=log_path=$reports/asan:log_exe_name=1:detect_leaks=0:halt_on_error=1
export UBSAN_OPTIONS=log_path=$reports/ubsan:log_exe_name=1:print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=log_path=$reports/tsan:log_exe_name=1:second_deadlock_stack=1:suppressions=$root/scripts/sanitize/tsan.supp

status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 "${select[@]}" "$@") || status=$?

shopt -s nullglob
written=("$reports"/*)
for report in "${written[@]}"; do
  echo "== sanitizer report ${report##*/}"
  cat "$report"
done
echo "== sanitizer reports: ${#written[@]}"
((${#written[@]} == 0)) || exit 1
exit "$status"
