#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running ostrimel need
# (only those that are missing; apt-get update runs at most once).
set -euo pipefail
packages=(cmake g++ make pkg-config libopencv-dev libx11-dev libgtest-dev libgmock-dev libbenchmark-dev libtiff-dev zlib1g-dev
          xvfb xauth xdotool imagemagick procps time)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q "${missing[@]}"
fi
