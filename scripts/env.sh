# Shared locations for the set-up, build and test scripts. Caches live outside
# the clone so warm runs reuse the Python environment and both build trees.
TVKO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TVKO_CACHE="${TVKO_CACHE:-$HOME/.cache/tvko}"
TVKO_VENV="${TVKO_VENV:-$TVKO_CACHE/venv}"
TVKO_BUILD="${TVKO_BUILD:-$TVKO_CACHE/build}"
TVKO_NODE="${TVKO_NODE:-$TVKO_CACHE/node}"
export CARGO_TARGET_DIR="${CARGO_TARGET_DIR:-$TVKO_CACHE/cargo-target}"
export TVKO_ROOT TVKO_CACHE TVKO_VENV TVKO_BUILD TVKO_NODE
