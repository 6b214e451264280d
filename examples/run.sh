#!/usr/bin/env bash
# Sets up (the Debian packages it needs, the Python environment .venv, the module's build) and runs every
# example script against emulated devices; each runs itself in a network namespace with only loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/install
. .ci/venv
use_venv
cd examples
for ex in digital_io ethernet_product usb_product wifi_product slot_product discovery; do
  echo "== examples/$ex.py"
  python "$ex.py"
done
echo "== every example ran; the module is installed in $venv (activate it with: . $venv/bin/activate)"
