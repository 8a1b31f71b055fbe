#!/usr/bin/env bash
# Installs everything, builds and installs the module, and runs the example.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$TVKO_ROOT/scripts/setup.sh"
bash "$TVKO_ROOT/scripts/build.sh"
export PATH="$TVKO_NODE/node_modules/.bin:$PATH"
exec bash "$TVKO_ROOT/scripts/netns.sh" "$TVKO_VENV/bin/python" "$TVKO_ROOT/examples/main.py"
