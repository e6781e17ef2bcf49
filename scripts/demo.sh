#!/usr/bin/env bash
# The main job, end to end on one machine (as root): installs the dependencies, builds,
# and runs a full tunnel in three network namespaces (client; router running the test
# peer; an "internet" host behind the router, see scripts/full-tunnel-lab.sh). corvel
# takes over the client's routing and resolver file; the demo shows and checks the
# routes, reachability through the tunnel and of the excluded destination directly,
# that disconnecting gives everything back byte for byte, that a failed set-up does
# too, and that a client killed with SIGKILL is cleaned up by the next start before it
# connects. Any failed check ends it non-zero; it removes all it made, also when
# interrupted.
#   VELORA_DEMO_SKIP_BUILD=1  use the binaries already built
#   VELORA_BUILD_DIR=DIR      where they are (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${VELORA_DEMO_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  echo "== building"
  cmake -S . -B "${VELORA_BUILD_DIR:-build/release}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORA_WERROR=ON >/dev/null
  cmake --build "${VELORA_BUILD_DIR:-build/release}" -j "$(nproc)" --target testpeer corvel
fi
source scripts/full-tunnel-lab.sh

fail() { ft_fail "$@"; }
expect_identical() { ft_expect_identical "$@"; }
expect_nothing_owned() { ft_expect_nothing_owned; }
expect_route() {  # PATTERN in the connected route table
  grep -Eq "$1" "$ft_work/connected.txt" || fail "no route matching \"$1\""
}

ft_up
ft_settle

echo "== before: the client's routes and resolver file"
ft_client_state | tee "$ft_work/before.txt"
if ip netns exec "$ft_ns_client" ping -c 1 -W 1 "$ft_inet_host" >/dev/null 2>&1; then
  fail "the internet host answers without the tunnel"
fi
echo "the internet host is not reachable over the uplink"

echo "== connecting (corvel connect)"
ft_connect
echo "== connected: routes (split default through the adapter, server, exclude, protection) and resolver file"
ft_client_state | tee "$ft_work/connected.txt"
expect_route "^0\.0\.0\.0/1 dev $ft_adapter proto 233"
expect_route "^128\.0\.0\.0/1 dev $ft_adapter proto 233"
expect_route "^$ft_server_addr via $ft_router_addr dev $ft_up_client proto 233 metric 1"
expect_route "^$ft_excluded via $ft_router_addr dev $ft_up_client proto 233 metric 1"
expect_route "^192\.168\.88\.0/24 via $ft_router_addr dev $ft_up_client proto 233 metric 1"
grep -q "^nameserver $ft_inet_host\$" "/etc/netns/$ft_ns_client/resolv.conf" || fail "resolver file not handed over"

echo "== the internet host through the adapter"
ip netns exec "$ft_ns_client" ip route get "$ft_inet_host" | tee "$ft_work/get.txt"
grep -q "dev $ft_adapter" "$ft_work/get.txt" || fail "the internet host is not routed through the adapter"
ip netns exec "$ft_ns_client" ping -c 3 -i 0.3 -W 2 "$ft_inet_host" || fail "no ping through the tunnel"
ip netns exec "$ft_ns_inet" iperf3 -s -1 -B "$ft_inet_host" > "$ft_work/iperf-server.log" 2>&1 &
iperf_pid=$!
for _ in $(seq 50); do
  [ -n "$(ip netns exec "$ft_ns_inet" ss -ltnH "sport = :5201")" ] && break
  sleep 0.1
done
ip netns exec "$ft_ns_client" iperf3 -c "$ft_inet_host" -n 10M -f m | tail -n 5 || fail "no transfer through the tunnel"
wait "$iperf_pid" || true

echo "== the excluded destination via the router, reached directly"
ip netns exec "$ft_ns_client" ip route get "$ft_excluded" | tee "$ft_work/get.txt"
grep -q "via $ft_router_addr dev $ft_up_client" "$ft_work/get.txt" || fail "the excluded destination is not routed directly"
# The router forwards nothing from the peer's TUN to it, so an answer proves the direct path.
ip netns exec "$ft_ns_client" ping -c 2 -i 0.3 -W 2 "$ft_excluded" || fail "the excluded destination does not answer"

echo "== disconnecting"
ft_disconnect || fail "corvel ended with status $? after SIGINT"
tail -n 3 "$ft_client_log"
expect_identical "after disconnect"
expect_nothing_owned

echo "== a failed set-up (the resolver file turned into a link, which the client refuses)"
mv "/etc/netns/$ft_ns_client/resolv.conf" "/etc/netns/$ft_ns_client/resolv.real"
ln -s resolv.real "/etc/netns/$ft_ns_client/resolv.conf"
status=0
timeout 90 bash -c "cd '$ft_work' && exec ip netns exec '$ft_ns_client' env ProgramData='$ft_work/programdata' \
  '$(realpath "$ft_client_bin")' connect -c '$ft_work/client.yaml'" > "$ft_work/failed.log" 2>&1 || status=$?
rm "/etc/netns/$ft_ns_client/resolv.conf"
mv "/etc/netns/$ft_ns_client/resolv.real" "/etc/netns/$ft_ns_client/resolv.conf"
echo "corvel ended with status $status"
[ "$status" -eq 1 ] || fail "corvel did not end with status 1 after the failed set-up"
grep -m1 "Network configuration failed: Failed to setup DNS" "$ft_work/failed.log" ||
  fail "the set-up did not fail at the DNS step"
grep -m1 "Client stopped with an error: complete PPP and network configuration" "$ft_work/failed.log" ||
  fail "corvel did not report the set-up's error"
expect_identical "after a failed set-up"
expect_nothing_owned

echo "== kill -9 of a connected client"
ft_connect client-killed.log
ft_kill_client
echo "what it left:"
ft_client_state > "$ft_work/now.txt"
diff "$ft_work/before.txt" "$ft_work/now.txt" || true
ls "$ft_work/programdata/Corvel"

echo "== restart: recovery runs before the next connect"
ft_connect client-restarted.log
ft_expect_recovery_first
ft_disconnect || fail "corvel ended with status $? after SIGINT"
expect_identical "after kill -9 and restart"
expect_nothing_owned

echo "== all checks passed"
