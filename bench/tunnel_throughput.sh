#!/usr/bin/env bash
# The SSTP tunnel between two network namespaces against what it rides on: bulk TCP through
# the tunnel (iperf3, one and four streams), a plain TLS stream between the same
# namespaces with the peer's certificate and the same default cipher suite
# (bench/tls_stream_linux.cc, 64 KiB writes, run right before and right after the tunnel),
# and the bare veth; the CPU time per gigabyte of the client and of the test peer;
# round-trip times through the tunnel and over the veth (p50 and p99 of a few hundred
# pings), idle and while a single-stream transfer runs; beside them the idle round trip of
# a small message echoed over a plain TLS stream between the same namespaces, the floor of
# any relay in user space (a sleeping thread woken at each end).
# A benchmark, not a test: it prints figures and judges nothing.
# Run as root after a build (build/release):
#   bash bench/tunnel_throughput.sh [SECONDS]      (default 10 per run)
# BENCH_CLIENT_BIN and BENCH_PEER_BIN run other builds of the client and the peer (to
# compare a change against saved binaries of the version before it).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
pings=300
source scripts/tunnel-lab.sh
lab_client_bin=${BENCH_CLIENT_BIN:-$lab_client_bin}
lab_peer_bin=${BENCH_PEER_BIN:-$lab_peer_bin}
tls_stream_bin=build/release/bench/tls_stream
if [ ! -x "$lab_peer_bin" ] || [ ! -x "$lab_client_bin" ] || [ ! -x "$tls_stream_bin" ]; then
  cmake --build build/release --target testpeer corvel tls_stream >/dev/null
fi
lab_up >/dev/null

# Received bytes and seconds of one iperf3 run with STREAMS streams from CLIENT_NS to
# SERVER_ADDR in SERVER_NS.
measure() {
  local server_ns=$1 client_ns=$2 server_addr=$3 streams=$4
  ip netns exec "$server_ns" iperf3 -s -1 -B "$server_addr" >/dev/null 2>&1 &
  local server_pid=$!
  lab_wait_for_listener "$server_ns" 5201 10
  ip netns exec "$client_ns" iperf3 -c "$server_addr" -t "$seconds" -P "$streams" -J > "$lab_work/iperf.json"
  wait "$server_pid" || true
  python3 -c 'import json,sys; e=json.load(open(sys.argv[1]))["end"]["sum_received"]; print(e["bytes"], e["seconds"])' \
    "$lab_work/iperf.json"
}

# Round-trip times in milliseconds of $pings pings from NS to ADDR, one per line.
ping_times() {
  local ns=$1 addr=$2
  { ip netns exec "$ns" ping -n -c "$pings" -i 0.01 "$addr" || true; } | sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p'
}

# Bytes, seconds and cipher suite of one TLS stream from the client namespace to a TLS
# server on PORT in the peer namespace that uses the peer's certificate and key.
tls_stream() {
  local port=$1
  ip netns exec "$lab_ns_peer" "$tls_stream_bin" server "$lab_peer_addr" "$port" \
    "$lab_work/server.pem" "$lab_work/server.key" > "$lab_work/tls-server.log" 2>&1 &
  local server_pid=$!
  lab_wait_for_line "$lab_work/tls-server.log" "listening" 10
  ip netns exec "$lab_ns_client" "$tls_stream_bin" client "$lab_peer_addr" "$port" \
    "$lab_work/server.pem" "$seconds"
  wait "$server_pid" || true
}

# Round-trip times in milliseconds of $pings 64-byte messages echoed by a TLS server on
# PORT in the peer namespace, one every 10 ms, one per line.
tls_echo_times() {
  local port=$1
  ip netns exec "$lab_ns_peer" "$tls_stream_bin" echo-server "$lab_peer_addr" "$port" \
    "$lab_work/server.pem" "$lab_work/server.key" > "$lab_work/tls-echo-server.log" 2>&1 &
  local server_pid=$!
  lab_wait_for_line "$lab_work/tls-echo-server.log" "listening" 10
  ip netns exec "$lab_ns_client" "$tls_stream_bin" echo "$lab_peer_addr" "$port" "$lab_work/server.pem" "$pings"
  wait "$server_pid" || true
}

# CPU seconds (user + system) used so far by process PID (the client or the test peer).
cpu_seconds() {
  local pid=$1 ticks
  ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  python3 -c "import sys; print(int(sys.argv[1]) / $(getconf CLK_TCK))" "$ticks"
}

ping_times "$lab_ns_client" "$lab_tunnel_peer" > "$lab_work/rtt-tunnel-idle"
ping_times "$lab_ns_client" "$lab_peer_addr" > "$lab_work/rtt-veth-idle"
tls_echo_times 4997 > "$lab_work/rtt-tls-idle"

# The TLS stream right before and right after the tunnel runs, so that the reference sees
# the same load of the machine as the tunnel (the mean of the two is the ratios' yardstick).
read -r tls_bytes tls_secs tls_cipher < <(tls_stream 4998)
cpu_before=$(cpu_seconds "$lab_client_pid")
peer_cpu_before=$(cpu_seconds "$lab_peer_pid")
ping_times "$lab_ns_client" "$lab_tunnel_peer" > "$lab_work/rtt-tunnel-load" &
ping_pid=$!
read -r tunnel1_bytes tunnel1_secs < <(measure "$lab_ns_peer" "$lab_ns_client" "$lab_tunnel_peer" 1)
wait "$ping_pid"
read -r tunnel4_bytes tunnel4_secs < <(measure "$lab_ns_peer" "$lab_ns_client" "$lab_tunnel_peer" 4)
cpu_after=$(cpu_seconds "$lab_client_pid")
peer_cpu_after=$(cpu_seconds "$lab_peer_pid")
read -r tls2_bytes tls2_secs _ < <(tls_stream 4999)

ping_times "$lab_ns_client" "$lab_peer_addr" > "$lab_work/rtt-veth-load" &
ping_pid=$!
read -r veth1_bytes veth1_secs < <(measure "$lab_ns_peer" "$lab_ns_client" "$lab_peer_addr" 1)
wait "$ping_pid"
read -r veth4_bytes veth4_secs < <(measure "$lab_ns_peer" "$lab_ns_client" "$lab_peer_addr" 4)

python3 - "$lab_work" "$tunnel1_bytes" "$tunnel1_secs" "$tunnel4_bytes" "$tunnel4_secs" "$veth1_bytes" "$veth1_secs" \
  "$veth4_bytes" "$veth4_secs" "$tls_bytes" "$tls_secs" "$tls2_bytes" "$tls2_secs" "$cpu_before" "$cpu_after" \
  "${tls_cipher:-unknown}" "$peer_cpu_before" "$peer_cpu_after" <<'PY'
import sys
work = sys.argv[1]
t1b, t1s, t4b, t4s, v1b, v1s, v4b, v4s, sb, ss, sb2, ss2, c0, c1 = map(float, sys.argv[2:16])
cipher = sys.argv[16]
p0, p1 = map(float, sys.argv[17:19])
mbit = lambda b, s: b * 8 / s / 1e6
def pct(name):
    times = sorted(float(x) for x in open(f"{work}/rtt-{name}").read().split())
    if not times:
        return "no replies"
    p = lambda q: times[min(len(times) - 1, int(q * len(times)))]
    return f"p50 {p(0.50):6.3f} ms  p99 {p(0.99):6.3f} ms  ({len(times)} replies)"
tunnel1, tunnel4, veth1, veth4 = mbit(t1b, t1s), mbit(t4b, t4s), mbit(v1b, v1s), mbit(v4b, v4s)
tls_before, tls_after = mbit(sb, ss), mbit(sb2, ss2)
tls = (tls_before + tls_after) / 2
cpu = c1 - c0
print(f"tunnel, 1 stream (SSTP over TLS, MTU 1400):  {tunnel1:10.1f} Mbit/s  ({t1b / 1e9:.2f} GB in {t1s:.1f} s)")
print(f"tunnel, 4 streams:                           {tunnel4:10.1f} Mbit/s  ({t4b / 1e9:.2f} GB in {t4s:.1f} s)")
print(f"plain TLS stream, 64 KiB writes:             {tls:10.1f} Mbit/s  (mean of {tls_before:.1f} before and "
      f"{tls_after:.1f} after the tunnel runs, {cipher})")
print(f"bare veth, 1 stream:                         {veth1:10.1f} Mbit/s  ({v1b / 1e9:.2f} GB in {v1s:.1f} s)")
print(f"bare veth, 4 streams:                        {veth4:10.1f} Mbit/s  ({v4b / 1e9:.2f} GB in {v4s:.1f} s)")
print(f"tunnel / TLS stream (1 stream, 4 streams):   {tunnel1 / tls:10.3f} {tunnel4 / tls:10.3f}")
print(f"tunnel / veth (1 stream, 4 streams):         {tunnel1 / veth1:10.3f} {tunnel4 / veth4:10.3f}")
print(f"client CPU per GB through tunnel:            {cpu / ((t1b + t4b) / 1e9):10.2f} s  ({cpu:.2f} s in total)")
print(f"test peer CPU per GB through tunnel:         {(p1 - p0) / ((t1b + t4b) / 1e9):10.2f} s  ({p1 - p0:.2f} s in total)")
print(f"RTT tunnel, idle:                            {pct('tunnel-idle')}")
print(f"RTT TLS echo, idle (no tunnel):              {pct('tls-idle')}")
print(f"RTT veth, idle:                              {pct('veth-idle')}")
print(f"RTT tunnel, under 1-stream load:             {pct('tunnel-load')}")
print(f"RTT veth, under 1-stream load:               {pct('veth-load')}")
PY
