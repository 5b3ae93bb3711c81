#!/usr/bin/env bash
# Builds the application and opens it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" sorvanebot
exec "${SORVANE_BUILD_DIR:-$root/build}/sorvanebot" "$@"
