#!/usr/bin/env bash
# Installs what is missing, builds with tests, and runs every test (GoogleTest
# through ctest, then pytest) inside a private network namespace.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$TVKO_ROOT/scripts/setup.sh"
bash "$TVKO_ROOT/scripts/build.sh" --tests
exec bash "$TVKO_ROOT/scripts/netns.sh" bash "$TVKO_ROOT/scripts/run-tests.sh" "$@"
