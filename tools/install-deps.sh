#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the standalone program need, or, given
# package names as arguments, just those (the offline tools use this for their own needs).
# Safe to run again; runs apt-get only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ccache git patch
  juce-modules-source juce-tools
  libcjson-dev libfftw3-dev libcpp-httplib-dev libsecret-1-dev libssl-dev
  libasound2-dev libjack-jackd2-dev libcurl4-openssl-dev libfreetype-dev libfontconfig1-dev libfribidi-dev
  libharfbuzz-dev libicu-dev
  libx11-dev libxcomposite-dev libxcursor-dev libxext-dev libxinerama-dev libxrandr-dev
  libxrender-dev libgl-dev
  fonts-manrope fonts-dejavu-core fonts-noto-core fonts-noto-cjk fonts-symbola chromium
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld
  xvfb xauth x11-utils curl
  xdotool python3 jackd2
  dbus gnome-keyring gcr libsecret-tools python3-dbus python3-gi
  librsvg2-bin imagemagick
  trash-cli libglib2.0-bin
  libpng-dev libjpeg-dev
)
if [ $# -gt 0 ]; then PACKAGES=("$@"); fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
