#!/usr/bin/env bash
# The main job, end to end on one machine (as root): installs the dependencies, builds,
# creates two network namespaces joined by a veth pair, starts the test peer (SSTP
# server with its own TUN) in one, connects the client from the other with a small
# configuration file, shows the tunnel (addresses, a ping, a transfer), disconnects and
# removes everything it created, also when interrupted.
#   VELORA_DEMO_SKIP_BUILD=1  use the binaries already in build/release
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${VELORA_DEMO_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  echo "== building"
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORA_WERROR=ON >/dev/null
  cmake --build build/release -j "$(nproc)" --target testpeer corvel
fi
source scripts/tunnel-lab.sh
lab_up

echo "== the client's adapter"
ip -n "$lab_ns_client" -4 addr show dev vlab0
echo "== ping through the tunnel"
ip netns exec "$lab_ns_client" ping -c 3 -i 0.3 "$lab_tunnel_peer"
echo "== transfer through the tunnel (20 MB)"
ip netns exec "$lab_ns_peer" iperf3 -s -1 -B "$lab_tunnel_peer" > "$lab_work/iperf-server.log" 2>&1 &
iperf_pid=$!
lab_wait_for_listener "$lab_ns_peer" 5201 10
ip netns exec "$lab_ns_client" iperf3 -c "$lab_tunnel_peer" -n 20M -f m | tail -n 4
wait "$iperf_pid" || true

echo "== disconnecting"
lab_disconnect
echo "== tunnel down, adapter removed"
