#!/usr/bin/env bash
# Installs and builds the module, then runs the example script against an emulated device.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/install
cd examples
python3 digital_io.py
# One script per kind of product, in a network namespace with only loopback (a user namespace without
# root): the discovery broadcast stays on this machine, and the Wi-Fi product may reach the emulator on its
# fixed ports 7 and 1336.
../.ci/isolated sh -c 'for ex in ethernet_product usb_product wifi_product slot_product discovery; do
  python3 "$ex.py" || exit 1; done'
