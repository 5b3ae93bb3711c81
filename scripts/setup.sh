#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent and non-interactive: does nothing when everything is present.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates curl
  lld  # links the many test, fuzz and benchmark programs in a fraction of ld.bfd's time
  libsqlite3-dev sqlite3 nlohmann-json3-dev libcurl4-openssl-dev
  libboost-dev libboost-system-dev libssl-dev libre2-dev libarchive-dev
  libstb-dev libwebp-dev zlib1g-dev
  libpsl-dev publicsuffix  # registrable domains of hosted-account sites
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libxcb1-dev libxcb-xtest0-dev libxcb-randr0-dev  # the desktop layer (capture, input)
  xvfb xauth dbus dbus-x11 libglib2.0-bin x11-apps x11-utils xdotool imagemagick
  openbox  # a window manager for the desktop-layer tests
  fonts-wqy-microhei
  fonts-noto-color-emoji  # the pages label their buttons and tabs with emoji
  xdg-user-dirs python3 nodejs npm chromium
  tinyproxy  # the proxy tests run a private instance
  python3-aiosmtpd  # the loopback SMTP peer of the e-mail tests
  libfaiss-dev  # only for the vector search benchmark's comparison
  locales  # a desktop locale for the number-format test
  protobuf-compiler  # an outside encoder for the Feishu frame fixtures
  wrk  # load on the custom channel's webhook in its benchmark
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# node may come from another source than Debian's npm package
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi

if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The npm test peers (model SDK clients, MCP servers), exactly as locked.
"$(cd "$(dirname "$0")/.." && pwd)/tests/peers/install.sh"
