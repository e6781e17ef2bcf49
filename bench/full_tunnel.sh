#!/usr/bin/env bash
# Full-tunnel timings in the three-namespace lab of scripts/full-tunnel-lab.sh (as root):
#   connect-to-first-packet   corvel started -> first ping answered by the "internet" host
#                             through the tunnel
#   disconnect-to-restored    SIGINT to corvel -> the client's route tables and resolver
#                             file are byte for byte as before the connect
# Each is the median of RUNS runs (default 5), printed in milliseconds. Nothing is
# asserted. Uses the binaries in VELORA_BUILD_DIR (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-5}
source scripts/full-tunnel-lab.sh

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : int((v[NR/2]+v[NR/2+1])/2)}'; }

ft_up >/dev/null
ft_settle
ft_client_state > "$ft_work/before.txt"
client_bin=$(realpath "$ft_client_bin")
: > "$ft_work/connect.ms"
: > "$ft_work/restore.ms"
for run in $(seq "$runs"); do
  start=$(now_ms)
  (cd "$ft_work" && exec ip netns exec "$ft_ns_client" env ProgramData="$ft_work/programdata" \
    "$client_bin" connect -c "$ft_work/client.yaml") > "$ft_work/client-$run.log" 2>&1 &
  ft_client_pid=$!
  # Poll the route every 5 ms; ping only once the split default is in place, so a probe
  # never waits on the router's silent drop.
  until ip -n "$ft_ns_client" -4 route show 128.0.0.0/1 | grep -q "dev $ft_adapter" &&
    ip netns exec "$ft_ns_client" ping -c 1 -W 1 -q "$ft_inet_host" >/dev/null 2>&1; do
    kill -0 "$ft_client_pid" 2>/dev/null || { cat "$ft_work/client-$run.log" >&2; exit 1; }
    sleep 0.005
  done
  echo $(( $(now_ms) - start )) >> "$ft_work/connect.ms"

  start=$(now_ms)
  kill -INT "$ft_client_pid"
  until ft_client_state 2>/dev/null | cmp -s - "$ft_work/before.txt"; do sleep 0.005; done
  echo $(( $(now_ms) - start )) >> "$ft_work/restore.ms"
  wait "$ft_client_pid" || true
  ft_client_pid=""
done
echo "full tunnel, $runs runs (median, ms)"
echo "connect-to-first-packet  $(median < "$ft_work/connect.ms")   (runs: $(tr '\n' ' ' < "$ft_work/connect.ms"))"
echo "disconnect-to-restored   $(median < "$ft_work/restore.ms")   (runs: $(tr '\n' ' ' < "$ft_work/restore.ms"))"
