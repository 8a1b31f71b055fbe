#!/usr/bin/env bash
# Builds the extension (and, with --tests, the native tests and the test-only
# module) and installs it into the project's Python environment.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
tests=OFF
[ "${1:-}" = "--tests" ] && tests=ON

# A build tree configured from another checkout cannot be reused.
if [ -f "$TVKO_BUILD/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$TVKO_ROOT" "$TVKO_BUILD/CMakeCache.txt"; then
  rm -rf "$TVKO_BUILD"
fi
export PATH="$HOME/.cargo/bin:$PATH"
export CCACHE_DIR="$TVKO_CACHE/ccache" CCACHE_BASEDIR="$TVKO_ROOT" CCACHE_NOHASHDIR=1
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache -Ccmake.define.CMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The test build keeps debug info (RelWithDebInfo: the same -O2 code as the
# installed Release build, with usable backtraces) and its warm caches.
log="$TVKO_BUILD.log"
echo "build: compiling and installing tvko_native (log: $log)"
if ! "$TVKO_VENV/bin/pip" install --no-build-isolation --no-deps --force-reinstall --progress-bar off \
    -Cbuild-dir="$TVKO_BUILD" -Ccmake.build-type=RelWithDebInfo -Ccmake.define.TVKO_TESTS="$tests" "${launcher[@]}" "$TVKO_ROOT" >"$log" 2>&1; then
  tail -n 150 "$log"
  echo "build: failed" >&2
  exit 1
fi
