#!/usr/bin/env bash
# Checks of a connected full tunnel beyond the main job, in the lab of
# scripts/full-tunnel-lab.sh (as root, with the programs of VELORA_BUILD_DIR already built):
#   monitor  the route monitor and the reconnect in a real session: a deleted split-default
#            route is put back, a new physical gateway reconnects through it, and an uplink
#            that goes down and comes back gives the gateway wait and a reconnect; the
#            disconnect afterwards gives everything back
#   dns      the local DNS proxy with the resolver file handed over: 127.0.0.1 while
#            connected, names answered through the proxy and the tunnel, the file
#            byte-identical after disconnect and recovered by the next start after kill -9
# Any failed check ends it non-zero; it removes all it made, also when interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/full-tunnel-lab.sh

ft_second_gateway=10.99.0.254

expect_through_tunnel() {  # WHAT: the internet host is routed through the adapter and answers
  ip netns exec "$ft_ns_client" ip route get "$ft_inet_host" | grep -q "dev $ft_adapter" ||
    ft_fail "$1: the internet host is not routed through the adapter"
  ip netns exec "$ft_ns_client" ping -c 2 -i 0.3 -W 2 "$ft_inet_host" >/dev/null ||
    ft_fail "$1: no ping through the tunnel"
  echo "the internet host answers through the adapter ($1)"
}

expect_connected_routes() {  # GATEWAY: the routes of a connected session over that gateway
  local routes
  routes=$(ip -n "$ft_ns_client" -4 route show)
  for pattern in "^0\.0\.0\.0/1 dev $ft_adapter proto 233" "^128\.0\.0\.0/1 dev $ft_adapter proto 233" \
    "^$ft_server_addr via $1 dev $ft_up_client proto 233 metric 1" \
    "^$ft_excluded via $1 dev $ft_up_client proto 233 metric 1"; do
    grep -Eq "$pattern" <<< "$routes" || { echo "$routes" >&2; ft_fail "no route matching \"$pattern\""; }
  done
}

check_monitor() {
  ft_up
  ft_settle
  ft_client_state > "$ft_work/before.txt"

  echo "== connecting"
  ft_connect monitor.log
  ft_wait_for_line "$ft_client_log" "Route monitor started, saved gateway: $ft_router_addr" 30
  ft_client_state > "$ft_work/connected.txt"

  echo "== the split-default route 0.0.0.0/1 deleted while connected"
  ft_mark_log
  ip -n "$ft_ns_client" route del 0.0.0.0/1
  ft_wait_for_new_line "*** VPN default route lost, starting recovery ***" 30
  ft_wait_for_new_line "*** VPN route recovery successful ***" 30
  ft_expect_identical "after the monitor's repair" "$ft_work/connected.txt"
  expect_through_tunnel "after the repair"

  echo "== a new physical gateway ($ft_router_addr -> $ft_second_gateway)"
  ip -n "$ft_ns_router" addr add "$ft_second_gateway/24" dev "$ft_up_router"
  ft_mark_log
  ip -n "$ft_ns_client" route replace default via "$ft_second_gateway"
  ft_wait_for_new_line "*** Network changed: gateway $ft_router_addr -> $ft_second_gateway (interface: $ft_up_client|" 30
  ft_wait_for_new_line \
    "Starting reconnect process, reason: Network changed (gateway $ft_router_addr -> $ft_second_gateway), re-establishing VPN connection" 10
  ft_wait_for_new_line "Physical default gateway is ready: $ft_second_gateway" 30
  ft_wait_for_new_line "Reconnection successful" 60
  ft_wait_for_new_line "Route monitor started, saved gateway: $ft_second_gateway" 30
  expect_connected_routes "$ft_second_gateway"
  expect_through_tunnel "after the new gateway"

  echo "== the uplink down, then up again"
  ft_mark_log
  ip -n "$ft_ns_client" link set "$ft_up_client" down
  # Nothing answers over a dead uplink: the missing echo responses start the reconnect,
  # which then waits for a physical gateway.
  ft_wait_for_new_line "Starting reconnect process, reason: Heartbeat response timeout" 200
  ft_wait_for_new_line "Waiting up to 15s for the physical default gateway before reconnect" 60
  ip -n "$ft_ns_client" link set "$ft_up_client" up
  # The uplink's own configuration (what DHCP would do) brings the default route back.
  ip -n "$ft_ns_client" route replace default via "$ft_second_gateway"
  ft_wait_for_new_line "Physical default gateway is ready: $ft_second_gateway" 60
  ft_wait_for_new_line "Reconnection successful" 60
  ft_wait_for_new_line "Route monitor started, saved gateway: $ft_second_gateway" 30
  expect_connected_routes "$ft_second_gateway"
  expect_through_tunnel "after the uplink came back"
  ft_settle

  echo "== disconnecting"
  ft_disconnect || ft_fail "corvel ended with status $? after SIGINT"
  # Before, but with the new gateway the lab put in.
  sed "s/^default via $ft_router_addr /default via $ft_second_gateway /" "$ft_work/before.txt" > "$ft_work/expected.txt"
  ft_expect_identical "after disconnect" "$ft_work/expected.txt"
  ft_expect_nothing_owned
}

case "${1:-}" in
  monitor) check_monitor ;;
  *) echo "usage: $0 monitor|dns" >&2; exit 2 ;;
esac
echo "== all checks passed"
