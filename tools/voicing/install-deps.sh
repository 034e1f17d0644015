#!/usr/bin/env bash
# Installs the Debian packages the voicing-model tooling needs (corpus generation,
# offline labelling, training). The product build and its tests do not need them.
# Safe to run again; runs apt-get only when something is missing.
set -euo pipefail

PACKAGES=(
  python3 python3-numpy   # corpus generation, feature approximation, training
  espeak-ng               # speech material
  praat                   # offline pitch tracker, used only to label speech
  sox                     # rate conversion of the speech material, WAV inspection
)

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
