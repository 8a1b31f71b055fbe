#!/usr/bin/env bash
# Runs both test suites against the current build; expects to be inside the
# private network namespace (see netns.sh).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
export PATH="$TVKO_VENV/bin:$TVKO_NODE/node_modules/.bin:$PATH"
export TVKO_TEST_EXT_DIR="$TVKO_BUILD/testing"
status=0
ctest --test-dir "$TVKO_BUILD" --output-on-failure -j2 || status=1
# The same C++ tests under the address and undefined-behaviour sanitizers (own build tree).
bash "$TVKO_ROOT/scripts/sanitize.sh" || status=1
# Every test must run: a skip (say, the test-only module missing) fails the run.
(cd "$TVKO_ROOT" && TVKO_NO_SKIPS=1 python -m pytest -p no:cacheprovider -q -rs tests/python) || status=1
# The shipped type stubs against the installed modules: any difference fails.
(cd "$TVKO_BUILD" && python "$TVKO_ROOT/scripts/stubtest.py" --concise) || status=1
# The fuzz targets, a few seconds each over their corpora (own clang build).
bash "$TVKO_ROOT/scripts/fuzz.sh" "${TVKO_FUZZ_SECONDS:-5}" || status=1
exit $status
