#!/usr/bin/env bash
# Installs the Debian packages that are missing, and only those (a second run installs nothing).
# Usage: tools/deps.sh build|test
set -euo pipefail
build_pkgs=(build-essential cmake pkg-config libgtest-dev libgmock-dev qt6-base-dev qt6-image-formats-plugins libgl-dev fonts-dejavu-core fonts-dejavu-extra)
test_pkgs=(clang-format git lame shineenc sox libsox-fmt-all mpg123 libmpg123-dev ffmpeg xvfb xauth)
pkgs=("${build_pkgs[@]}")
[ "${1:-build}" = test ] && pkgs+=("${test_pkgs[@]}")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
