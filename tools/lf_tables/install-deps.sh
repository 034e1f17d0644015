#!/usr/bin/env bash
# Installs the Debian packages the LF table generator needs. The product build and its tests do
# not need them (the generated engine/lf_tables.cpp is committed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
#   python3, python3-numpy: generate_lf_tables.py
exec bash "$here/../install-deps.sh" python3 python3-numpy
