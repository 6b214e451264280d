#!/usr/bin/env bash
# Sets up (the Debian packages it needs, the Python environment .venv, the module's build) and runs every
# example script against emulated devices (examples/run_all.py); each runs itself in a network namespace with
# only loopback where one can be made, else on the host's loopback, where those that need a namespace skip.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/install
. .ci/venv
use_venv
python examples/run_all.py
echo "== the module is installed in $venv (activate it with: . $venv/bin/activate)"
