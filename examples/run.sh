#!/usr/bin/env bash
# Installs and builds the module, then runs the example script against an emulated device.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/install
cd examples
python3 digital_io.py
