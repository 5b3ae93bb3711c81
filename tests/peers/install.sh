#!/usr/bin/env bash
# Installs the npm test peers exactly as the lockfile says, once per
# lockfile change: the official model and Feishu SDK clients and the MCP
# servers.
set -euo pipefail
cd "$(dirname "$0")"
stamp=node_modules/.lock-stamp
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
