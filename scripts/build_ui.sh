#!/usr/bin/env bash
# Builds the web interface into ui/dist (called by the CMake build).
set -euo pipefail
cd "$(dirname "$0")/../ui"
# Install exactly what the lockfile says, once per lockfile change.
stamp=node_modules/.lock-stamp
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
npm run --silent build
