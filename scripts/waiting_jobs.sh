# Sourced by scripts/test.sh and tests/e2e/run.sh.
# waiting_jobs <cores> <MiB per test>: how many tests that mostly wait (on
# their pages, the flows' pauses, peers) to run at once. Waiting takes no
# core, so two per core; but every browser's start takes a core for a
# moment, and 22 starting at once on 8 cores missed the 20 s the tests give
# a DevTools port, so at most eight; each holds its browser and display in
# memory the whole time, so no more than the memory now available holds;
# and never fewer than one per core.
waiting_jobs() {
  local cores=$1 per_test_mib=$2 available_mib n by_memory
  available_mib=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo)
  n=$((cores * 2))
  ((n > 8)) && n=8
  by_memory=$((available_mib / per_test_mib))
  ((by_memory < n)) && n=$by_memory
  ((n < cores)) && n=$cores
  echo "$n"
}
