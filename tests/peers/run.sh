#!/usr/bin/env bash
# Points the official model SDK clients at the loopback model peer.
# Usage: tests/peers/run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build directory}" && pwd)
cd "$here"
# Install exactly what the lockfile says, once per lockfile change.
stamp=node_modules/.lock-stamp
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
SORVANE_BUILD_DIR=$build node --test --test-reporter=spec model_peer.test.mjs
