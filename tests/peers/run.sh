#!/usr/bin/env bash
# Points the official model SDK clients at the loopback model peer, the
# official Feishu SDK at the loopback Feishu peer and the official DingTalk
# open-API and stream SDKs at the loopback DingTalk peer, and rebuilds the Feishu frame
# fixtures with protoc and protobufjs.
# Usage: tests/peers/run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build directory}" && pwd)
cd "$here"
"$here/install.sh"
SORVANE_BUILD_DIR=$build node --test --test-reporter=spec model_peer.test.mjs feishu_peer.test.mjs dingtalk_sdk.test.mjs \
  dingtalk_stream_sdk.test.mjs
node feishu_frames.mjs
