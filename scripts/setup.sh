#!/usr/bin/env bash
# Installs everything the project needs on a fresh machine: Debian packages,
# the Python environment, the npm test servers. Quiet and quick when all is there.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config iproute2 util-linux
  libboost1.81-dev nlohmann-json3-dev libtomlplusplus-dev
  libfyaml-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev uuid-dev
  libgtest-dev libgmock-dev googletest ccache clang-16 libclang-rt-16-dev
)
PYTHON_PACKAGES=(
  "pybind11==3.1.0" "scikit-build-core==1.2.0" "pytest==9.2.0" "pytest-asyncio==1.5.0"
  "pytest-timeout==2.4.0" "eclipse-zenoh==1.10.2" "mcp==2.3.0" "mypy==2.4.1"
)
NPM_PACKAGES=("@modelcontextprotocol/server-everything@2026.8.31")

# Node.js with npm (the MCP test server) and Python's venv module come from
# Debian when the machine has none of its own.
command -v npm >/dev/null 2>&1 || DEBIAN_PACKAGES+=(nodejs npm)
python3 -c 'import ensurepip, venv' >/dev/null 2>&1 || DEBIAN_PACKAGES+=(python3-venv)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if ! command -v cargo >/dev/null 2>&1 && [ -x "$HOME/.cargo/bin/cargo" ]; then
  export PATH="$HOME/.cargo/bin:$PATH"
fi
# The messaging layer's crate needs a newer Rust than Debian packages: the
# machine's own toolchain (rustup's, in ~/.cargo/bin) is used.
command -v cargo >/dev/null 2>&1 || { echo "setup: cargo (a current Rust toolchain, as rustup installs it) is required" >&2; exit 1; }

stamp="$TVKO_VENV/.tvko-packages"
want="$(printf '%s\n' "${PYTHON_PACKAGES[@]}")"
if [ ! -x "$TVKO_VENV/bin/python" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "setup: preparing the Python environment in $TVKO_VENV"
  python3 -m venv "$TVKO_VENV"
  "$TVKO_VENV/bin/pip" install -q --upgrade pip
  "$TVKO_VENV/bin/pip" install -q "${PYTHON_PACKAGES[@]}"
  printf '%s' "$want" >"$stamp"
fi

nstamp="$TVKO_NODE/.tvko-packages"
nwant="$(printf '%s\n' "${NPM_PACKAGES[@]}")"
if [ "$(cat "$nstamp" 2>/dev/null)" != "$nwant" ]; then
  echo "setup: installing npm test servers in $TVKO_NODE"
  mkdir -p "$TVKO_NODE"
  npm install -s --no-audit --no-fund --prefix "$TVKO_NODE" "${NPM_PACKAGES[@]}" >/dev/null
  printf '%s' "$nwant" >"$nstamp"
fi
