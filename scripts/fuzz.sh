#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (address and
# undefined-behaviour sanitizers) in their own build tree and runs each over
# its seed corpus for a given time.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     (default 5 seconds, all targets)
# TVKO_FUZZ_JOBS targets run at once (default 2). New inputs go to a scratch
# corpus under the build tree; crashes are kept there and fail the run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
seconds="${1:-5}"
shift || true
jobs="${TVKO_FUZZ_JOBS:-2}"
build="${TVKO_FUZZ_BUILD:-$TVKO_CACHE/fuzz-build}"
src="$TVKO_ROOT/tests/fuzz"

export CCACHE_DIR="$TVKO_CACHE/ccache" CCACHE_BASEDIR="$TVKO_ROOT" CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# A tree configured from another checkout cannot be reused.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$src" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S "$src" -B "$build" -G Ninja "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-2}" >"$build/build.log" 2>&1 || {
  tail -n 60 "$build/build.log"
  echo "fuzz: build failed" >&2
  exit 1
}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$src"/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

# Per-target options.
options() {
  case "$1" in
    mcp_line_reader) echo "-max_len=61440" ;;
    *) echo "-max_len=16384" ;;
  esac
}

run_one() {
  local name="$1" out="$build/runs/$1"
  rm -rf "$out"
  mkdir -p "$out/corpus"
  # shellcheck disable=SC2046
  if "$build/fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 \
      -artifact_prefix="$out/" $(options "$name") "$out/corpus" "$src/corpus/$name" >"$out/log" 2>&1; then
    echo "$name ok $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/log" | grep -o '[0-9]*$') runs"
  else
    echo "$name FAILED (log: $out/log)"
    grep -E 'ERROR|check failed|SUMMARY|Test unit written' "$out/log" | head -n 8
    return 1
  fi
}
export -f run_one options
export LSAN_OPTIONS="suppressions=$src/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export build src seconds

echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' | tee "$build/summary"
! grep -q FAILED "$build/summary"
