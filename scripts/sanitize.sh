#!/usr/bin/env bash
# Builds the GoogleTest binaries with GCC under AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build tree (no Python module) and
# runs them with ctest. Expects to be inside the private network namespace.
# Left out: mcp_process_test.cpp, which replaces kill, pthread_sigmask and
# __cxa_throw to count calls (as the sanitizers' interceptors do).
# GCC, not clang 16: clang keeps a thread-local address across a co_await
# that resumes on another thread (crashes in Asio's coroutine frame allocator).
#   bash scripts/sanitize.sh [CTEST ARGS...]      (e.g. -R core)
# TVKO_SAN_BUILD is the build tree (default under the cache).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build="${TVKO_SAN_BUILD:-$TVKO_CACHE/san-build}"
export PATH="$HOME/.cargo/bin:$TVKO_VENV/bin:$TVKO_NODE/node_modules/.bin:$PATH"

export CCACHE_DIR="$TVKO_CACHE/ccache" CCACHE_BASEDIR="$TVKO_ROOT" CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# A tree configured from another checkout cannot be reused.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$TVKO_ROOT" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
if [ ! -f "$build/build.ninja" ]; then
  sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  # -O1 with line tables: quick to build, quick enough to run, usable reports.
  CC=gcc CXX=g++ cmake -S "$TVKO_ROOT" -B "$build" -G Ninja "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_C_FLAGS_SANITIZE="-O1 -g1" \
    -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1" \
    -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" \
    -DTVKO_PYTHON=OFF -DTVKO_TESTS=ON -DTVKO_TEST_EXCLUDE=mcp_process_test.cpp >"$build.configure.log" 2>&1 || {
    tail -n 40 "$build.configure.log"
    echo "sanitize: configure failed" >&2
    exit 1
  }
fi
# One compile job per core, as many as the free memory holds: a sanitized test
# file takes up to about 1.8 GiB to compile, so 2 GiB a job.
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-}"
if [ -z "$jobs" ]; then
  free_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  # A container's own limit, when it has one, may leave less.
  if [ -r /sys/fs/cgroup/memory.max ] && [ -r /sys/fs/cgroup/memory.current ] &&
    [ "$(cat /sys/fs/cgroup/memory.max)" != max ]; then
    left_kib=$((($(cat /sys/fs/cgroup/memory.max) - $(cat /sys/fs/cgroup/memory.current)) / 1024))
    [ "$left_kib" -lt "$free_kib" ] && free_kib=$left_kib
  fi
  jobs=$((free_kib / (2 * 1024 * 1024)))
  [ "$jobs" -gt "$(nproc)" ] && jobs=$(nproc)
  [ "$jobs" -lt 1 ] && jobs=1
fi
echo "sanitize: building the C++ tests with $jobs jobs (log: $build/build.log)"
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || {
  grep -E 'error|Error' "$build/build.log" | head -n 40
  echo "sanitize: build failed" >&2
  exit 1
}

# Any finding ends the binary with a report; leaks of third-party code that
# is not ours are listed in lsan.supp.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$TVKO_ROOT/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
ctest --test-dir "$build" --output-on-failure -j "${TVKO_SAN_JOBS:-2}" "$@"
