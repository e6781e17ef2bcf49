#!/usr/bin/env bash
# Bulk TCP through the LAN-pair relay against a plain TLS 1.3 stream between the same
# namespaces: a visitor namespace, a link that stands for the tunnel, a paired gateway and
# a LAN host. iperf3 in the visitor namespace sends to its loopback forward, which the
# visitor carries over mutual TLS 1.3 to the gateway, which relays to iperf3 on the LAN
# host (bench/lan_pair_relay_linux.cc, the product's own gateway and visitor). The plain
# stream is bench/tls_stream_linux.cc from the visitor to the gateway namespace (64 KiB
# writes, run before and after the relay). Beside them the CPU time per gigabyte of both
# relay ends together.
# A benchmark, not a test: it prints figures and judges nothing; the last line holds
# ratio= (relay / TLS stream) and cpu_s_per_GB=.
# Run as root after a build (build/release):
#   bash bench/lan_pair_throughput.sh [SECONDS]      (default 10 per run)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
relay_bin=build/release/bench/lan_pair_relay
tls_stream_bin=build/release/bench/tls_stream
if [ ! -x "$relay_bin" ] || [ ! -x "$tls_stream_bin" ]; then
  cmake --build build/release --target lan_pair_relay tls_stream >/dev/null
fi

tag=$$
ns_v=lpbv-$tag ns_g=lpbg-$tag ns_l=lpbl-$tag
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "$ns_v" "$ns_g" "$ns_l"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for ns in "$ns_v" "$ns_g" "$ns_l"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
# link NAME NS_A ADDR_A NS_B ADDR_B
link() {
  ip link add "$1a" type veth peer name "$1b"
  ip link set "$1a" netns "$2"
  ip link set "$1b" netns "$4"
  ip -n "$2" addr add "$3" dev "$1a"
  ip -n "$4" addr add "$5" dev "$1b"
  ip -n "$2" link set "$1a" up
  ip -n "$4" link set "$1b" up
}
link "lbt$tag" "$ns_v" 10.9.0.1/24 "$ns_g" 10.9.0.2/24
link "lbn$tag" "$ns_g" 192.168.77.1/24 "$ns_l" 192.168.77.10/24

# wait_line FILE TEXT: until FILE holds TEXT (10 s at most).
wait_line() {
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

# CPU seconds (user + system) of a process so far.
cpu_of() { awk -v tck="$(getconf CLK_TCK)" '{ print ($14 + $15) / tck }' "/proc/$1/stat"; }

# Bytes, seconds and cipher of one plain TLS stream from the visitor to the gateway.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=10.9.0.2" \
  -addext "subjectAltName=IP:10.9.0.2" -keyout "$work/server.key" -out "$work/server.pem" 2>/dev/null
tls_stream() {
  ip netns exec "$ns_g" "$tls_stream_bin" server 10.9.0.2 "$1" "$work/server.pem" "$work/server.key" \
    > "$work/tls-server-$1.log" 2>&1 &
  local server_pid=$!
  wait_line "$work/tls-server-$1.log" listening
  ip netns exec "$ns_v" "$tls_stream_bin" client 10.9.0.2 "$1" "$work/server.pem" "$seconds"
  wait "$server_pid" || true
}

read -r sb1 ss1 cipher < <(tls_stream 7443)

ip netns exec "$ns_g" "$relay_bin" gateway 10.9.0.2 5000 10.9.0.0/24 192.168.77.0/24 192.168.77.10 5201 \
  > "$work/gateway.log" 2>&1 &
gateway_pid=$!
pids+=("$gateway_pid")
ip netns exec "$ns_v" "$relay_bin" visitor 10.9.0.1 "lbt${tag}a" 10.9.0.2:5000 192.168.77.10:5201 15201 \
  > "$work/visitor.log" 2>&1 &
visitor_pid=$!
pids+=("$visitor_pid")
wait_line "$work/gateway.log" listening
wait_line "$work/visitor.log" listening

ip netns exec "$ns_l" iperf3 -s -1 -B 192.168.77.10 >/dev/null 2>&1 &
iperf_pid=$!
sleep 0.3
c0=$(python3 -c "print($(cpu_of "$gateway_pid") + $(cpu_of "$visitor_pid"))")
ip netns exec "$ns_v" iperf3 -c 127.0.0.1 -p 15201 -t "$seconds" -J > "$work/iperf.json"
c1=$(python3 -c "print($(cpu_of "$gateway_pid") + $(cpu_of "$visitor_pid"))")
wait "$iperf_pid" || true
read -r rb rs < <(python3 -c 'import json,sys; e=json.load(open(sys.argv[1]))["end"]["sum_received"]; print(e["bytes"], e["seconds"])' "$work/iperf.json")

read -r sb2 ss2 _ < <(tls_stream 7444)

python3 - "$rb" "$rs" "$sb1" "$ss1" "$sb2" "$ss2" "$c0" "$c1" "$cipher" <<'PY'
import sys
rb, rs, sb1, ss1, sb2, ss2, c0, c1 = map(float, sys.argv[1:9])
cipher = sys.argv[9]
mbit = lambda b, s: b * 8 / s / 1e6
relay = mbit(rb, rs)
tls_before, tls_after = mbit(sb1, ss1), mbit(sb2, ss2)
tls = (tls_before + tls_after) / 2
cpu = c1 - c0
print(f"LAN-pair relay, 1 stream (visitor -> TLS 1.3 -> gateway -> LAN):  {relay:10.1f} Mbit/s  ({rb / 1e9:.2f} GB in {rs:.1f} s)")
print(f"plain TLS stream, 64 KiB writes:                                  {tls:10.1f} Mbit/s  (mean of {tls_before:.1f} before "
      f"and {tls_after:.1f} after the relay runs, {cipher})")
print(f"relay CPU (visitor + gateway):                                    {cpu:10.2f} s")
print(f"ratio={relay / tls:.3f} cpu_s_per_GB={cpu / (rb / 1e9):.2f}")
PY
