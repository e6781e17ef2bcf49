#!/usr/bin/env bash
# Checks of a connected full tunnel beyond the main job, in the lab of
# scripts/full-tunnel-lab.sh (as root, with the programs of VELORA_BUILD_DIR already built):
#   monitor  the route monitor and the reconnect in a real session: a deleted split-default
#            route is put back, a new physical gateway reconnects through it, and an uplink
#            that goes down and comes back gives the gateway wait and a reconnect; the
#            disconnect afterwards gives everything back
#   flap     a 5-second uplink flap (the link down, then up with its default route back,
#            as a Wi-Fi reconnect does): the monitor says the uplink is gone, puts the
#            routes the link took with it back when it returns, and the tunnel and the
#            excluded host answer again within 3 s of the link's return, without a
#            reconnect
#   reconnect-race
#            a new physical gateway and back again while the reconnect worker still
#            waits after "Reconnection successful": the second request is not lost, the
#            session ends up on the first gateway with its monitor running, and a deleted
#            split-default route is put back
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
  lab_wait_for_line "$ft_client_log" "Route monitor started, saved gateway: $ft_router_addr" 30
  ft_settle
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
  # Nothing answers over a dead uplink: the echo keepalive gives up on the session (its
  # reconnect request or the message loop's, whichever comes first, starts the reconnect),
  # and the reconnect then waits for a physical gateway.
  ft_wait_for_new_line "Starting reconnect process, reason: " 200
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

expect_excluded_direct() {  # WHAT: the excluded host is routed over the uplink and answers
  ip netns exec "$ft_ns_client" ip route get "$ft_excluded" | grep -q "dev $ft_up_client" ||
    ft_fail "$1: the excluded host is not routed over the uplink"
  ip netns exec "$ft_ns_client" ping -c 1 -W 2 "$ft_excluded" >/dev/null || ft_fail "$1: no ping to the excluded host"
  echo "the excluded host answers over the uplink ($1)"
}

# Whether HOST answers one ping (within 0.3 s).
answers() { ip netns exec "$ft_ns_client" ping -c 1 -W 0.3 "$1" >/dev/null 2>&1; }

check_flap() {
  ft_up
  ft_settle
  ft_client_state > "$ft_work/before.txt"

  echo "== connecting"
  ft_connect flap.log
  lab_wait_for_line "$ft_client_log" "Route monitor started, saved gateway: $ft_router_addr" 30
  ft_settle
  expect_connected_routes "$ft_router_addr"
  ip -n "$ft_ns_client" -4 route show table all > "$ft_work/connected4.txt"
  expect_through_tunnel "before the flap"
  expect_excluded_direct "before the flap"

  echo "== the uplink down for 5 s"
  ft_mark_log
  ip -n "$ft_ns_client" link set "$ft_up_client" down
  local down_at=$SECONDS
  ft_wait_for_new_line "Uplink lost: no physical gateway" 10
  sleep $((5 - (SECONDS - down_at) > 0 ? 5 - (SECONDS - down_at) : 0))

  echo "== the uplink up again with its default route"
  ip -n "$ft_ns_client" link set "$ft_up_client" up
  ip -n "$ft_ns_client" route replace default via "$ft_router_addr"
  # Both must answer before the deadline, 3 s after the link's return; a try started
  # before it ends 0.3 s later at most.
  local up_at deadline tunnel=no excluded=no
  up_at=$(date +%s%N)
  deadline=$((up_at + 3000000000))
  while [ "$(date +%s%N)" -lt "$deadline" ] && { [ $tunnel = no ] || [ $excluded = no ]; }; do
    [ $tunnel = no ] && answers "$ft_inet_host" && tunnel=yes
    [ $excluded = no ] && answers "$ft_excluded" && excluded=yes
  done
  [ $tunnel = yes ] || ft_fail "the internet host did not answer through the tunnel within 3 s of the uplink's return"
  [ $excluded = yes ] || ft_fail "the excluded host did not answer within 3 s of the uplink's return"
  echo "the internet host and the excluded host answer again within 3 s of the uplink's return" \
    "(after $(( ($(date +%s%N) - up_at) / 1000000 )) ms)"
  ft_wait_for_new_line "Uplink back: gateway $ft_router_addr" 10
  ft_wait_for_new_line "Putting back " 10
  ft_wait_for_new_line "*** VPN route recovery successful ***" 10
  expect_connected_routes "$ft_router_addr"
  expect_through_tunnel "after the flap"
  expect_excluded_direct "after the flap"
  # The IPv4 routes as connected (the link's own IPv6 routes come back in another order).
  ip -n "$ft_ns_client" -4 route show table all > "$ft_work/now4.txt"
  diff -u "$ft_work/connected4.txt" "$ft_work/now4.txt" || ft_fail "after the flap: the IPv4 routes differ"
  if tail -n "+$((ft_log_mark + 1))" "$ft_client_log" | grep -q "Starting reconnect process"; then
    ft_fail "the flap led to a reconnect"
  fi

  echo "== disconnecting"
  ft_disconnect || ft_fail "corvel ended with status $? after SIGINT"
  ft_expect_identical "after disconnect"
  ft_expect_nothing_owned
}

check_reconnect_race() {
  ft_up
  # The monitor checks every second, so the way back is seen within the worker's
  # 2-second health wait after "Reconnection successful".
  echo "route_monitor_interval: 1" >> "$ft_work/client.yaml"
  ip -n "$ft_ns_router" addr add "$ft_second_gateway/24" dev "$ft_up_router"
  ft_settle
  ft_client_state > "$ft_work/before.txt"

  echo "== connecting"
  ft_connect race.log
  lab_wait_for_line "$ft_client_log" "Route monitor started, saved gateway: $ft_router_addr" 30

  echo "== a new gateway ($ft_second_gateway), and back as soon as the reconnect succeeded"
  ft_mark_log
  ip -n "$ft_ns_client" route replace default via "$ft_second_gateway"
  ft_wait_for_new_line "Reconnection successful" 60
  ip -n "$ft_ns_client" route replace default via "$ft_router_addr"
  ft_wait_for_new_line "Reconnection already in progress, skipping duplicate attempt" 10
  ft_wait_for_new_line "reconnecting again: Network changed (gateway $ft_second_gateway -> $ft_router_addr)" 30
  ft_mark_log
  ft_wait_for_new_line "Route monitor started, saved gateway: $ft_router_addr" 60
  ft_wait_for_new_line "Reconnection successful" 60
  expect_connected_routes "$ft_router_addr"

  echo "== the split-default route 0.0.0.0/1 deleted: the running monitor puts it back"
  ft_mark_log
  ip -n "$ft_ns_client" route del 0.0.0.0/1
  ft_wait_for_new_line "*** VPN route recovery successful ***" 10
  expect_connected_routes "$ft_router_addr"
  expect_through_tunnel "after the repair"

  echo "== disconnecting"
  ft_disconnect || ft_fail "corvel ended with status $? after SIGINT"
  ft_expect_identical "after disconnect"
  ft_expect_nothing_owned
}

# An upstream resolver on the internet host, so reachable only through the tunnel; it
# knows one name and refuses every other (nothing is looked up beyond the lab).
start_upstream_resolver() {
  cat > "$ft_work/unbound.conf" <<CONF
server:
  interface: $ft_inet_host
  port: 53
  do-ip6: no
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$ft_work"
  pidfile: ""
  use-syslog: no
  logfile: "$ft_work/unbound.log"
  log-queries: yes
  access-control: 0.0.0.0/0 allow
  module-config: "iterator"
  local-zone: "." refuse
  local-zone: "test." static
  local-data: "site.test. 60 IN A 192.0.2.44"
remote-control:
  control-enable: no
CONF
  ip netns exec "$ft_ns_inet" unbound -d -c "$ft_work/unbound.conf" > "$ft_work/unbound.out" 2>&1 &
  upstream_pid=$!
  trap 'stop_upstream_resolver; ft_down' EXIT
  ft_wait_until "ip netns exec '$ft_ns_inet' ss -lunH 'sport = :53' | grep -q ." 20 ||
    { cat "$ft_work/unbound.out" >&2; ft_fail "the upstream resolver did not start"; }
}

stop_upstream_resolver() {
  if [ -n "${upstream_pid:-}" ] && kill -0 "$upstream_pid" 2>/dev/null; then
    kill -TERM "$upstream_pid"
    wait "$upstream_pid" || true
  fi
}

resolver_file() { echo "/etc/netns/$ft_ns_client/resolv.conf"; }

# Connects with LOG and waits until the session holds the resolver file.
connect_with_proxy() {
  ft_connect "$1"
  ft_wait_until "grep -qx 'nameserver 127.0.0.1' '$(resolver_file)'" 30 || ft_fail "the resolver file was not handed over"
  lab_wait_for_line "$ft_client_log" "VPN connection fully established" 30
}

expect_answer_through_proxy() {  # WHAT: a name resolves through the system resolver, the proxy and the tunnel
  local answer asked seen
  # The upstream logs each query with its source: from the tunnel's address it came
  # through the adapter.
  seen="info: $ft_tunnel_client site.test. A IN"
  asked=$(grep -c -- "$seen" "$ft_work/unbound.log" || true)
  answer=$(ip netns exec "$ft_ns_client" dig +short +time=2 +tries=2 site.test A) || true
  [ "$answer" = 192.0.2.44 ] || ft_fail "$1: site.test resolved to \"$answer\""
  ft_wait_until "[ \$(grep -c -- '$seen' '$ft_work/unbound.log') -gt $asked ]" 10 ||
    { cat "$ft_work/unbound.log" >&2; ft_fail "$1: the upstream was not asked through the tunnel"; }
  echo "site.test -> $answer through 127.0.0.1, the proxy and the tunnel ($1)"
}

check_dns() {
  ft_up
  start_upstream_resolver
  # Names go to the remote group, through the tunnel. The local group's servers are
  # routed around the tunnel, so it names the excluded destination, which is direct anyway.
  cat >> "$ft_work/client.yaml" <<YAML
dns_proxy:
  enabled: true
  default_group: "global"
  local_upstreams: [{addr: "$ft_excluded:53", proto: "udp", weight: 5}]
  remote_upstreams: [{addr: "$ft_inet_host:53", proto: "udp", weight: 5}]
YAML
  ft_settle
  ft_client_state > "$ft_work/before.txt"
  cp "$(resolver_file)" "$ft_work/resolv.before"

  echo "== connected with the DNS proxy: the resolver file names it"
  connect_with_proxy dns.log
  cat "$(resolver_file)"
  [ "$(grep -c '^nameserver' "$(resolver_file)")" = 1 ] || ft_fail "the resolver file names other servers too"
  expect_answer_through_proxy "connected"

  echo "== disconnecting"
  ft_disconnect || ft_fail "corvel ended with status $? after SIGINT"
  cmp "$ft_work/resolv.before" "$(resolver_file)" || ft_fail "the resolver file differs after disconnect"
  ft_expect_identical "after disconnect"
  ft_expect_nothing_owned

  echo "== kill -9 of a connected client"
  connect_with_proxy dns-killed.log
  ft_kill_client
  grep -qx "nameserver 127.0.0.1" "$(resolver_file)" || ft_fail "the killed client left no changed resolver file to recover"
  [ -e "$ft_work/programdata/Corvel/windows-owned-dns-v1.json" ] || ft_fail "the killed client left no DNS journal"
  echo "it left the resolver file naming 127.0.0.1 and its DNS journal"

  echo "== restart: recovery gives the file back before the next connect"
  connect_with_proxy dns-restarted.log
  ft_expect_recovery_first
  expect_answer_through_proxy "after the restart"
  ft_disconnect || ft_fail "corvel ended with status $? after SIGINT"
  cmp "$ft_work/resolv.before" "$(resolver_file)" || ft_fail "the resolver file differs after kill -9 and restart"
  ft_expect_identical "after kill -9 and restart"
  ft_expect_nothing_owned
}

case "${1:-}" in
  monitor) check_monitor ;;
  flap) check_flap ;;
  reconnect-race) check_reconnect_race ;;
  dns) check_dns ;;
  *) echo "usage: $0 monitor|flap|reconnect-race|dns" >&2; exit 2 ;;
esac
echo "== all checks passed"
