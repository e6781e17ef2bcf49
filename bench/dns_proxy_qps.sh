#!/usr/bin/env bash
# Queries per second and latency of the local DNS proxy beside `unbound`, with dnsperf
# on one query file, inside a network namespace made for the run (removed on exit).
# `unbound` (one thread, its default) serves the names from local data on 127.0.0.2:53;
# the proxy listens on 127.0.0.1:53 and forwards to it. Both are warmed on the same
# names first, so the proxy answers from its cache. Throughput is dnsperf's figure for
# SECONDS (default 10) with 100 queries in flight; p99 comes from `dnsperf -v` at a fixed
# RATE (default 5000 queries per second). Needs root. BUILD sets the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
rate=${RATE:-5000}
names=${NAMES:-2000}
build=${BUILD:-build/release}
if [ "$(id -u)" != 0 ]; then echo "dns_proxy_qps bench: needs root"; exit 1; fi
command -v dnsperf >/dev/null || { echo "dns_proxy_qps bench: dnsperf is missing (scripts/install-deps.sh)"; exit 1; }
cmake --build "$build" --target dns_proxy_bench_tool >/dev/null
tool=$(find "$build" -type f -name dns_proxy_bench_tool -perm -u+x | head -1)
ns="vdnsq-$$"
work=$(mktemp -d)
ubpid=""
cleanup() {
  [ -n "$ubpid" ] && kill "$ubpid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up

{
  printf 'server:\n  interface: 127.0.0.2\n  port: 53\n  do-daemonize: no\n  use-syslog: no\n  logfile: ""\n'
  printf '  chroot: ""\n  username: ""\n  directory: "%s"\n  pidfile: ""\n  do-ip6: no\n' "$work"
  printf '  module-config: "iterator"\n  access-control: 127.0.0.0/8 allow\n  local-zone: "bench." static\n'
  for i in $(seq 1 "$names"); do
    printf '  local-data: "n%d.bench. 300 IN A 10.%d.%d.%d"\n' "$i" $((i / 65536 % 256)) $((i / 256 % 256)) $((i % 256))
  done
  printf 'remote-control:\n  control-enable: no\n'
} >"$work/unbound.conf"
for i in $(seq 1 "$names"); do echo "n$i.bench A"; done >"$work/queries"

ip netns exec "$ns" unbound -d -c "$work/unbound.conf" 2>"$work/unbound.log" &
ubpid=$!
coproc PROXY { ip netns exec "$ns" "$tool" 127.0.0.1:53 127.0.0.2:53; }
exec 3>&"${PROXY[1]}"
read -r _ <&"${PROXY[0]}"
for _ in $(seq 50); do
  ip netns exec "$ns" dig +short +time=1 +tries=1 @127.0.0.2 n1.bench A | grep -q . && break
  sleep 0.1
done

dnsq() { ip netns exec "$ns" dnsperf -s "$1" -d "$work/queries" "${@:2}"; }
measure() {
  local server=$1 label=$2
  dnsq "$server" -l 2 -q 100 >/dev/null  # warm every name
  local qps
  qps=$(dnsq "$server" -l "$seconds" -q 100 | awk '/Queries per second/ {print $4}')
  local p99
  p99=$(dnsq "$server" -l "$seconds" -Q "$rate" -v | awk '$1 == ">" && $2 != "T" {print $NF}' | sort -n |
    awk '{v[NR] = $1} END {if (NR == 0) {print "n/a"} else {i = int(NR * 0.99); if (i < 1) i = 1; printf "%.3f", v[i] * 1000}}')
  printf '%s: %s qps, p99 %s ms\n' "$label" "$qps" "$p99"
  last_qps=$qps
}
last_qps=0
measure 127.0.0.1 proxy
proxy_qps=$last_qps
measure 127.0.0.2 unbound
unbound_qps=$last_qps
awk -v a="$proxy_qps" -v b="$unbound_qps" 'BEGIN { if (b > 0) printf "proxy/unbound: %.2f\n", a / b }'
