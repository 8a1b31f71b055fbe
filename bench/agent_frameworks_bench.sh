#!/usr/bin/env bash
# Agent runs of tvko_native beside the OpenAI Agents SDK and PydanticAI. The
# frameworks live in an environment of their own, never in the module's.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
BENCH_VENV="${TVKO_BENCH_VENV:-$TVKO_CACHE/bench-venv}"
FRAMEWORKS=("openai-agents" "pydantic-ai-slim[openai]")
bench_python=()
if [ ! -x "$BENCH_VENV/bin/python" ] || ! "$BENCH_VENV/bin/python" -c "import agents, pydantic_ai" 2>/dev/null; then
  python3 -m venv "$BENCH_VENV"
  "$BENCH_VENV/bin/pip" install -q --upgrade pip || true
  "$BENCH_VENV/bin/pip" install -q "${FRAMEWORKS[@]}" || echo "bench: could not install ${FRAMEWORKS[*]}" >&2
fi
if "$BENCH_VENV/bin/python" -c "import agents, pydantic_ai" 2>/dev/null; then
  bench_python=(--bench-python "$BENCH_VENV/bin/python")
fi
exec bash "$TVKO_ROOT/scripts/netns.sh" "$TVKO_VENV/bin/python" "$TVKO_ROOT/bench/agent_frameworks_bench.py" \
  "${bench_python[@]}" "$@"
