#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the application need.
# Idempotent: packages already present are left alone; nothing is downloaded
# outside Debian's archive and the npm registry.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git
  # service
  nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev
  libicu-dev libssl-dev libcli11-dev libbrotli-dev
  # icon workbench: checks that image bytes decode
  libvips-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev curl procps
  # desktop host
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev xvfb xauth dbus-x11
  # screenshots of the host under Xvfb (import)
  imagemagick
  # page build and browser tests
  chromium fonts-noto-cjk
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js: the machine's own build (which bundles npm) is used when present.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
