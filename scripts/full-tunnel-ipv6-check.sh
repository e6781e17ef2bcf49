#!/usr/bin/env bash
# IPv6 beside and through the full tunnel, in the three-namespace lab of
# scripts/full-tunnel-lab.sh with IPv6 on the client's link, the router and the internet
# host. Each case connects corvel in the client namespace and checks what IPv6 does:
#
#   guard      IPv4 transport, no tunnel IPv6, manage_ipv6: native IPv6 is blocked by the
#              persistent table while the tunnel carries IPv4, and open again after the
#              disconnect; after kill -9 the table stays and IPv6 stays blocked until the
#              restart's recovery removes it, before it connects.
#   tunnel     tunnel IPv6 (peer --ipv6): the adapter holds the negotiated /128, IPv6 to the
#              internet host goes through the adapter, an excluded address and the local
#              IPv6 network go direct, no guard stands, and a capture route deleted by hand
#              is put back by the route monitor.
#   transport  the SSTP server reached over IPv6 with manage_ipv6: the session works while
#              other IPv6 (even to the server) is dropped; kill -9 takes the table along.
#   changed    a guard table changed by hand is reported and kept by the check, the
#              install, the recovery at disconnect and the recovery at the next start.
#
# Usage: scripts/full-tunnel-ipv6-check.sh CASE...  (as root; binaries in VELORA_BUILD_DIR;
# VELORA_LAB_LOGS=DIR keeps the client and peer logs of a passing run there)
# Every case ends with nothing of the client's left (routes of protocol 233, nftables
# tables, recovery files); the namespaces and processes go with the lab's EXIT trap,
# which the script checks at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/full-tunnel-lab.sh

[ $# -gt 0 ] || { echo "usage: $0 guard|tunnel|transport|changed..." >&2; exit 2; }

v6_state=""       # the client's recovery folder, set once the lab is up
v6_peer_args=""   # how the running test peer was started (listen address and flags)
v6_peer_cert=""   # its certificate

fail() { ft_fail "$@"; }

in_client() { ip netns exec "$ft_ns_client" "$@"; }

# Sets KEY to VALUE (YAML text) in the client's configuration.
v6_set() {
  local key=$1 value=$2 file="$ft_work/client.yaml"
  if grep -q "^$key:" "$file"; then
    sed -i "s|^$key:.*|$key: $value|" "$file"
  else
    printf '%s: %s\n' "$key" "$value" >> "$file"
  fi
}

# Points the client at a test peer listening on ADDRESS with ARGS..., restarting the
# peer when it runs otherwise.
v6_peer() {
  if [ "$*" != "$v6_peer_args" ]; then
    ft_peer_restart "$@"
    v6_peer_args="$*"
    v6_peer_cert="$ft_work/server-$1.pem"
  fi
  v6_set server_host "\"$1\""
  v6_set ca_cert_file "\"$v6_peer_cert\""
}

# Whether one IPv6 ping to ADDRESS is answered within a second.
v6_ping() { in_client ping -6 -n -c 1 -W 1 "$1" > /dev/null 2>&1; }

# Waits (up to SECONDS) until COMMAND... succeeds.
v6_wait() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

v6_tables() { in_client nft list tables; }
v6_guard_name() { sed -n 's/.*"rule_name":"\([^"]*\)".*/\1/p' "$v6_state/windows-ipv6-guard-v1.json"; }
# Whether the client's table NAME holds TEXT (read whole: grep -q would cut nft's pipe).
v6_table_has() { grep -q -- "$2" <<< "$(in_client nft list table inet "$1")"; }

# Nothing of the client is left and native IPv6 works again.
v6_expect_clean() {
  local what=$1 owned
  owned=$( { ip -n "$ft_ns_client" -4 route show table all; ip -n "$ft_ns_client" -6 route show table all; } |
    grep "proto 233" || true)
  [ -z "$owned" ] || fail "$what: owned routes are left: $owned"
  [ -z "$(v6_tables)" ] || fail "$what: nftables tables are left: $(v6_tables)"
  local files
  files=$(find "$v6_state" -name '*.json' 2>/dev/null)  # the instance lock file stays by design
  [ -z "$files" ] || fail "$what: recovery files are left: $files"
  v6_wait 10 v6_ping "$ft_inet_host6" || fail "$what: native IPv6 to the internet host does not work"
  echo "nothing left ($what): no owned route, no table, no recovery file; native IPv6 works"
}

# The client's route to ADDRESS leaves through DEVICE.
v6_expect_route_dev() {
  local address=$1 dev=$2 route
  route=$(in_client ip -6 route get "$address")
  grep -q "dev $dev " <<< "$route" || fail "$address is routed as \"$route\", not through $dev"
  echo "$address leaves through $dev"
}

# A client started after a kill: its start-up recovery runs, then it connects; the
# disconnect must leave nothing.
v6_restart_and_disconnect() {
  ft_connect "$1"
  ft_expect_recovery_first
  ft_disconnect || fail "corvel ended with status $? after SIGINT"
}

case_guard() {
  echo "=== guard: IPv4 transport, no tunnel IPv6, native IPv6 blocked while connected"
  v6_peer "$ft_server_addr"
  v6_set manage_ipv6 true
  v6_wait 10 v6_ping "$ft_inet_host6" || fail "native IPv6 to the internet host does not work before connecting"
  ft_connect guard.log
  [ -f "$v6_state/windows-ipv6-guard-v1.json" ] || fail "no ownership file while connected"
  local name
  name=$(v6_guard_name)
  [ -n "$name" ] || fail "the ownership file names no table"
  in_client nft -j list ruleset > "$ft_work/ruleset.json"
  python3 - "$ft_work/ruleset.json" "$name" <<'PY' || fail "the ruleset holds other tables than $name"
import json, sys
tables = [o["table"] for o in json.load(open(sys.argv[1]))["nftables"] if "table" in o]
sys.exit(0 if [(t["family"], t["name"]) for t in tables] == [("inet", sys.argv[2])] else 1)
PY
  echo "the ruleset holds exactly the table of the ownership file: inet $name"
  if v6_ping "$ft_inet_host6"; then fail "native IPv6 passed the guard"; fi
  if v6_ping "$ft_router_addr6"; then fail "native IPv6 to the router passed the guard"; fi
  in_client ping -6 -c 1 -W 1 ::1 > /dev/null || fail "the guard blocks IPv6 on loopback"
  in_client ping -c 3 -i 0.3 -W 2 "$ft_inet_host" > /dev/null || fail "the tunnel does not carry IPv4"
  echo "native IPv6 blocked, loopback open, the tunnel carries IPv4"
  ft_disconnect || fail "corvel ended with status $? after SIGINT"
  v6_expect_clean "after disconnect"

  echo "=== guard: kill -9 while guarded, then the restart's recovery"
  ft_connect guard-killed.log
  name=$(v6_guard_name)
  ft_kill_client
  grep -q "inet $name" <<< "$(v6_tables)" || fail "the guard table went with the killed client"
  if v6_ping "$ft_inet_host6"; then fail "native IPv6 passed after kill -9"; fi
  echo "after kill -9 the table $name stays and IPv6 stays blocked"
  ft_connect guard-restarted.log
  grep -q "inet $name" <<< "$(v6_tables)" && fail "the killed client's table outlived the restart's recovery"
  ft_expect_recovery_first
  [ "$(v6_guard_name)" != "$name" ] || fail "the restarted client kept the old table"
  echo "the restart removed $name before connecting and guards with $(v6_guard_name)"
  ft_disconnect || fail "corvel ended with status $? after SIGINT"
  v6_expect_clean "after kill -9 and restart"
}

# The client's capture prefixes (proto 233 on the adapter) checked against ADDRESS/PREFIX:
# "covered" when one of them holds it, "apart" when none overlaps it.
v6_capture() {
  local want=$1 net=$2
  ip -n "$ft_ns_client" -6 route show proto 233 dev "$ft_adapter" | awk '{print $1}' > "$ft_work/capture.txt"
  python3 - "$ft_work/capture.txt" "$want" "$net" <<'PY'
import ipaddress, sys
prefixes = [ipaddress.ip_network(l.strip()) for l in open(sys.argv[1]) if l.strip()]
net = ipaddress.ip_network(sys.argv[3])
hit = any(p.overlaps(net) for p in prefixes)
sys.exit(0 if prefixes and hit == (sys.argv[2] == "covered") else 1)
PY
}

v6_adapter_tx() { in_client cat "/sys/class/net/$ft_adapter/statistics/tx_packets"; }

case_tunnel() {
  echo "=== tunnel: IPv6 through the adapter, exclusions direct, a lost capture route put back"
  v6_peer "$ft_server_addr" --ipv6
  v6_set enable_ipv6 true
  v6_set manage_ipv6 true
  v6_set exclude_routes "[\"$ft_excluded/32\", \"$ft_excluded6/128\"]"
  ft_connect tunnel.log
  v6_wait 20 v6_capture covered "$ft_inet_host6/128" || fail "no IPv6 capture routes through the adapter"
  local address
  address=$(in_client ip -6 -o addr show dev "$ft_adapter" scope global | awk '{print $4}')
  case "$address" in
    fdab:739c:8061:*/128) echo "the adapter holds the negotiated address $address" ;;
    *) fail "the adapter holds \"$address\", not a /128 of the tunnel's prefix" ;;
  esac
  v6_expect_route_dev "$ft_inet_host6" "$ft_adapter"
  local before
  before=$(v6_adapter_tx)
  in_client ping -6 -c 3 -i 0.3 -W 2 "$ft_inet_host6" > /dev/null || fail "no IPv6 ping through the tunnel"
  [ $(($(v6_adapter_tx) - before)) -ge 3 ] || fail "the IPv6 pings did not leave through the adapter"
  echo "IPv6 to the internet host answered through the adapter"
  v6_capture apart "$ft_excluded6/128" || fail "a capture route covers the excluded address"
  v6_capture apart "2001:db8:99::/64" || fail "a capture route covers the local IPv6 network"
  v6_expect_route_dev "$ft_excluded6" "$ft_up_client"
  v6_expect_route_dev "$ft_router_addr6" "$ft_up_client"
  v6_wait 10 v6_ping "$ft_excluded6" || fail "the excluded IPv6 address does not answer directly"
  v6_wait 10 v6_ping "$ft_router_addr6" || fail "the local IPv6 network does not answer directly"
  echo "the excluded IPv6 address and the local IPv6 network answer directly"
  [ -z "$(v6_tables)" ] || fail "a guard stands beside tunnel IPv6: $(v6_tables)"
  [ ! -e "$v6_state/windows-ipv6-guard-v1.json" ] || fail "an IPv6 guard ownership file beside tunnel IPv6"
  in_client ping -c 2 -i 0.3 -W 2 "$ft_inet_host" > /dev/null || fail "the tunnel does not carry IPv4"

  local lost
  lost=$(ip -n "$ft_ns_client" -6 route show proto 233 dev "$ft_adapter" | awk '{print $1}' | python3 -c "
import ipaddress, sys
host = ipaddress.ip_network('$ft_inet_host6/128')
print(next(p for p in sys.stdin.read().split() if ipaddress.ip_network(p).overlaps(host)))")
  ip -n "$ft_ns_client" -6 route del "$lost" dev "$ft_adapter"
  echo "deleted the capture route $lost by hand"
  v6_wait 30 v6_capture covered "$ft_inet_host6/128" || fail "the route monitor did not put $lost back"
  v6_expect_route_dev "$ft_inet_host6" "$ft_adapter"
  in_client ping -6 -c 2 -i 0.3 -W 2 "$ft_inet_host6" > /dev/null || fail "no IPv6 through the tunnel after the repair"
  echo "the route monitor put $lost back"
  ft_disconnect || fail "corvel ended with status $? after SIGINT"
  v6_expect_clean "after disconnect"
}

case_transport() {
  echo "=== transport: the SSTP server over IPv6, everything else of IPv6 dropped"
  v6_peer "$ft_server_addr6"
  v6_set manage_ipv6 true
  v6_wait 10 v6_ping "$ft_server_addr6" || fail "the server's IPv6 address does not answer before connecting"
  ft_connect transport.log
  local tables
  tables=$(v6_tables)
  grep -q "^table inet velorix-ipv6-transport-" <<< "$tables" || fail "no transport guard table: $tables"
  [ "$(echo "$tables" | wc -l)" -eq 1 ] || fail "more tables than the transport guard: $tables"
  [ ! -e "$v6_state/windows-ipv6-guard-v1.json" ] || fail "a persistent guard over an IPv6 transport"
  [ -n "$(in_client ss -tnH state established dst "[$ft_server_addr6]:$ft_port")" ] ||
    fail "no established SSTP connection to [$ft_server_addr6]:$ft_port"
  in_client ping -c 3 -i 0.3 -W 2 "$ft_inet_host" > /dev/null || fail "the session over IPv6 does not carry traffic"
  if v6_ping "$ft_server_addr6"; then fail "IPv6 ping to the server passed the transport guard"; fi
  if v6_ping "$ft_inet_host6"; then fail "native IPv6 passed the transport guard"; fi
  echo "the session over IPv6 carries traffic; ping -6 to the server and the internet host fail"
  ft_kill_client
  v6_wait 5 test -z "$(v6_tables)" || fail "the transport guard table outlived the killed client: $(v6_tables)"
  v6_wait 10 v6_ping "$ft_server_addr6" || fail "IPv6 to the server stays blocked after kill -9"
  echo "kill -9 took the transport guard table along"
  v6_restart_and_disconnect transport-restarted.log
  v6_expect_clean "after kill -9 and restart"
}

case_changed() {
  echo "=== changed: a guard table changed by hand is reported and kept"
  v6_peer "$ft_server_addr"
  v6_set manage_ipv6 true
  v6_set route_monitor_interval 1
  v6_set route_recovery_cooldown 1
  v6_set max_route_recovery_fail 1000
  ft_connect changed.log
  local name
  name=$(v6_guard_name)
  in_client nft insert rule inet "$name" output ip6 daddr "$ft_inet_host6" accept
  echo "opened $ft_inet_host6 in $name by hand"
  lab_wait_for_line "$ft_client_log" "Windows IPv6 guard is absent or changed" 30 || fail "the check did not report the change"
  lab_wait_for_line "$ft_client_log" "owned Windows IPv6 rule changed; preserving it" 30 ||
    fail "the install did not report the change"
  local kept="the hand-changed table"
  v6_table_has "$name" "$ft_inet_host6" || fail "$kept was not kept while connected"
  echo "check and install report the change and keep the table"
  local reported
  reported=$(grep -c "owned Windows IPv6 rule changed; preserving it" "$ft_client_log")
  ft_disconnect || true  # the restore fails on the changed table: that is the point
  [ "$(grep -c "owned Windows IPv6 rule changed; preserving it" "$ft_client_log")" -gt "$reported" ] ||
    fail "the disconnect's recovery did not report the change"
  v6_table_has "$name" "$ft_inet_host6" || fail "$kept was not kept by the disconnect"
  [ -e "$v6_state/windows-ipv6-guard-v1.json" ] || fail "the ownership file went without its table"
  echo "the disconnect's recovery reports it and keeps table and ownership file"

  ft_client_log="$ft_work/changed-restart.log"
  local status=0
  timeout 60 bash -c "cd '$ft_work' && exec ip netns exec '$ft_ns_client' env ProgramData='$ft_work/programdata' \
    '$(realpath "$ft_client_bin")' connect -c '$ft_work/client.yaml'" > "$ft_client_log" 2>&1 || status=$?
  [ "$status" -ne 0 ] || fail "the next start connected beside a changed guard table"
  grep -q "startup network recovery failed; connection blocked: .*owned Windows IPv6 rule changed; preserving it" \
    "$ft_client_log" || fail "the next start's recovery did not report the change"
  v6_table_has "$name" "$ft_inet_host6" || fail "$kept was not kept by the next start"
  ip -n "$ft_ns_client" link show "$ft_adapter" > /dev/null 2>&1 && fail "the blocked start made an adapter"
  echo "the next start's recovery reports it, keeps the table and does not connect"

  echo "-- the administrator removes the changed table and its ownership file"
  in_client nft delete table inet "$name"
  rm "$v6_state/windows-ipv6-guard-v1.json"
  ft_connect changed-after.log
  ft_disconnect || fail "corvel ended with status $? after SIGINT"
  v6_expect_clean "after the changed table was removed"
}

main() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "run as root (the lab creates network namespaces and TUN devices)" >&2
    exit 1
  fi
  command -v nft > /dev/null || { echo "nft is missing" >&2; exit 1; }
  ft_up
  ft_ipv6_up
  ft_settle
  v6_state="$ft_work/programdata/Corvel"
  v6_peer_args="$ft_server_addr" v6_peer_cert="$ft_work/server.pem"  # as ft_up started it
  cp "$ft_work/client.yaml" "$ft_work/client.base.yaml"
  for c in "$@"; do
    cp "$ft_work/client.base.yaml" "$ft_work/client.yaml"
    "case_$c"
  done
  local namespaces=("$ft_ns_client" "$ft_ns_router" "$ft_ns_inet") pids=("$ft_peer_pid")
  if [ -n "${VELORA_LAB_LOGS:-}" ]; then mkdir -p "$VELORA_LAB_LOGS" && cp "$ft_work"/*.log "$VELORA_LAB_LOGS"; fi
  ft_down
  for ns in "${namespaces[@]}"; do
    grep -qw "$ns" <<< "$(ip netns list)" && { echo "CHECK FAILED: namespace $ns outlived the run" >&2; exit 1; }
  done
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null && { echo "CHECK FAILED: process $pid outlived the run" >&2; exit 1; }
  done
  echo "== all checks passed: $*"
}

main "$@"
