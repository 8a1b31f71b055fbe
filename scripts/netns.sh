#!/usr/bin/env bash
# Runs a command inside a private network namespace: loopback only, with
# multicast routed to it, so peers that scout by multicast stay on this machine.
set -euo pipefail
if [ "${TVKO_NETNS:-}" != 1 ]; then
  exec unshare -n env TVKO_NETNS=1 bash "${BASH_SOURCE[0]}" "$@"
fi
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo
exec "$@"
