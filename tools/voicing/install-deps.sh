#!/usr/bin/env bash
# Installs the Debian packages the voicing-model tooling needs (corpus generation,
# offline labelling, training). The product build and its tests do not need them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
#   python3, python3-numpy: corpus generation, feature approximation, training
#   espeak-ng: speech material
#   praat: offline pitch tracker, used only to label speech
#   sox: rate conversion of the speech material, WAV inspection
exec bash "$here/../install-deps.sh" python3 python3-numpy espeak-ng praat sox
