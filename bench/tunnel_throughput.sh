#!/usr/bin/env bash
# Bulk TCP throughput through the SSTP tunnel between two network namespaces against
# the bare veth between the same namespaces, with the client process's CPU time per
# gigabyte carried. A benchmark, not a test: it prints figures and judges nothing.
# Run as root after a build (build/release):
#   bash bench/tunnel_throughput.sh [SECONDS]      (default 10 per run)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
source scripts/tunnel-lab.sh
if [ ! -x "$lab_peer_bin" ] || [ ! -x "$lab_client_bin" ]; then
  cmake --build build/release --target testpeer corvel >/dev/null
fi
lab_up >/dev/null

# Received bytes and seconds of one iperf3 run from CLIENT_NS to SERVER_ADDR in SERVER_NS.
measure() {
  local server_ns=$1 client_ns=$2 server_addr=$3
  ip netns exec "$server_ns" iperf3 -s -1 -B "$server_addr" >/dev/null 2>&1 &
  local server_pid=$!
  lab_wait_for_listener "$server_ns" 5201 10
  ip netns exec "$client_ns" iperf3 -c "$server_addr" -t "$seconds" -J > "$lab_work/iperf.json"
  wait "$server_pid" || true
  python3 -c 'import json,sys; e=json.load(open(sys.argv[1]))["end"]["sum_received"]; print(e["bytes"], e["seconds"])' \
    "$lab_work/iperf.json"
}

# CPU seconds (user + system) used so far by the client process.
client_cpu() {
  local ticks
  ticks=$(awk '{print $14 + $15}' "/proc/$lab_client_pid/stat")
  python3 -c "import sys; print(int(sys.argv[1]) / $(getconf CLK_TCK))" "$ticks"
}

cpu_before=$(client_cpu)
read -r tunnel_bytes tunnel_secs < <(measure "$lab_ns_peer" "$lab_ns_client" "$lab_tunnel_peer")
cpu_after=$(client_cpu)
read -r veth_bytes veth_secs < <(measure "$lab_ns_peer" "$lab_ns_client" "$lab_peer_addr")

python3 - "$tunnel_bytes" "$tunnel_secs" "$veth_bytes" "$veth_secs" "$cpu_before" "$cpu_after" <<'PY'
import sys
tb, ts, vb, vs, c0, c1 = map(float, sys.argv[1:])
tunnel = tb * 8 / ts / 1e6
veth = vb * 8 / vs / 1e6
cpu = c1 - c0
print(f"tunnel (SSTP over TLS, MTU 1400): {tunnel:10.1f} Mbit/s  ({tb / 1e9:.2f} GB in {ts:.1f} s)")
print(f"bare veth:                        {veth:10.1f} Mbit/s  ({vb / 1e9:.2f} GB in {vs:.1f} s)")
print(f"tunnel / veth:                    {tunnel / veth:10.3f}")
print(f"client CPU per GB through tunnel: {cpu / (tb / 1e9):10.2f} s  ({cpu:.2f} s in total)")
PY
