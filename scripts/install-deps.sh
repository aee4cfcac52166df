#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format clang-16 libclang-rt-16-dev
  libvips-dev liblcms2-dev libjpeg62-turbo-dev libhighwayhash-dev nlohmann-json3-dev libglib2.0-dev libglib2.0-dev-bin
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils xdotool imagemagick colord-data chromium fonts-noto-color-emoji
)
# Node.js may come from elsewhere with its own npm; only add Debian's when absent.
command -v node >/dev/null || PACKAGES+=(nodejs)
command -v npm >/dev/null || PACKAGES+=(npm)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
