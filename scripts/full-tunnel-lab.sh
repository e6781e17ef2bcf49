# Sourced by scripts/demo.sh, scripts/full-tunnel-check.sh, scripts/full-tunnel-ipv6-check.sh and
# bench/full_tunnel.sh: a full-tunnel lab on this machine in three network namespaces.
#
#   client  -- its uplink (veth, default route via the router, resolver file naming the
#              router) and corvel, which takes over the routing and the resolver file
#   router  -- the test peer (SSTP server on 10.97.0.1, its own TUN) and the forwarding
#              rules: to the "internet" host it forwards only what leaves the peer's TUN,
#              and from the client's link only traffic to the one excluded destination
#   inet    -- the "internet" host 10.98.0.2 and the excluded destination 10.98.0.3
#
# ft_up builds it and starts the peer; ft_connect starts corvel and waits for the
# tunnel; ft_down (the EXIT trap) removes everything ft_up created: namespaces, their
# resolver folders, processes and the run's folder. Needs root and the binaries in
# VELORA_BUILD_DIR (default build/release).

source "$(dirname "${BASH_SOURCE[0]}")/lab-common.sh"

ft_build=${VELORA_BUILD_DIR:-build/release}
ft_peer_bin=$ft_build/testpeer/testpeer
ft_client_bin=$ft_build/desktop/cli/corvel
ft_tag=$$
ft_ns_client="velora-ft-client-$ft_tag"
ft_ns_router="velora-ft-router-$ft_tag"
ft_ns_inet="velora-ft-inet-$ft_tag"
ft_up_client="ftc$ft_tag"   # client end of the uplink
ft_up_router="ftr$ft_tag"   # router end of the uplink
ft_wan_router="ftw$ft_tag"  # router end of the internet link
ft_wan_inet="fti$ft_tag"    # internet end
ft_router_addr=10.99.0.1
ft_client_addr=10.99.0.2
ft_server_addr=10.97.0.1
ft_inet_host=10.98.0.2
ft_excluded=10.98.0.3
ft_tunnel_peer=10.0.0.1
ft_tunnel_client=10.0.0.2
ft_adapter=vft0
ft_port=4443
ft_work=""
ft_peer_pid=""
ft_client_pid=""
ft_client_log=""

ft_down() {
  trap - EXIT INT TERM
  set +e
  lab_end_process "$ft_client_pid" INT
  lab_end_process "$ft_peer_pid" TERM
  lab_remove_namespaces "$ft_ns_client" "$ft_ns_router" "$ft_ns_inet"
  [ -n "$ft_work" ] && rm -rf "$ft_work"
  echo "== cleaned up (namespaces, resolver folders, processes and files of this run are gone)"
}

# The client's IPv4 and IPv6 route tables (every table) and its resolver file.
ft_client_state() {
  echo "-- ip -4 route show table all"
  ip -n "$ft_ns_client" -4 route show table all
  echo "-- ip -6 route show table all"
  ip -n "$ft_ns_client" -6 route show table all
  echo "-- resolver file"
  cat "/etc/netns/$ft_ns_client/resolv.conf"
}

ft_up() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "run as root (the lab creates network namespaces and TUN devices)" >&2
    return 1
  fi
  trap ft_down EXIT
  trap 'exit 130' INT TERM
  ft_work=$(mktemp -d /tmp/velora-ft-XXXXXX)

  echo "== namespaces: client $ft_ns_client, router $ft_ns_router, internet $ft_ns_inet"
  lab_add_namespaces "$ft_ns_client" "$ft_ns_router" "$ft_ns_inet"
  ip link add "$ft_up_client" type veth peer name "$ft_up_router"
  ip link set "$ft_up_client" netns "$ft_ns_client"
  ip link set "$ft_up_router" netns "$ft_ns_router"
  ip link add "$ft_wan_inet" type veth peer name "$ft_wan_router"
  ip link set "$ft_wan_inet" netns "$ft_ns_inet"
  ip link set "$ft_wan_router" netns "$ft_ns_router"
  ip -n "$ft_ns_client" addr add "$ft_client_addr/24" dev "$ft_up_client"
  ip -n "$ft_ns_router" addr add "$ft_router_addr/24" dev "$ft_up_router"
  ip -n "$ft_ns_router" addr add 10.98.0.1/24 dev "$ft_wan_router"
  ip -n "$ft_ns_router" addr add "$ft_server_addr/32" dev lo
  ip -n "$ft_ns_inet" addr add "$ft_inet_host/24" dev "$ft_wan_inet"
  ip -n "$ft_ns_inet" addr add "$ft_excluded/24" dev "$ft_wan_inet"
  ip -n "$ft_ns_client" link set "$ft_up_client" up
  ip -n "$ft_ns_router" link set "$ft_up_router" up
  ip -n "$ft_ns_router" link set "$ft_wan_router" up
  ip -n "$ft_ns_inet" link set "$ft_wan_inet" up
  ip -n "$ft_ns_client" route add default via "$ft_router_addr"
  ip -n "$ft_ns_inet" route add default via 10.98.0.1
  ip netns exec "$ft_ns_router" sysctl -qw net.ipv4.ip_forward=1
  # Stateless on purpose: each direction is named, nothing else crosses the router.
  ip netns exec "$ft_ns_router" nft -f - <<NFT
table inet velora_lab {
  chain forward {
    type filter hook forward priority 0; policy drop;
    iifname "vpeer0" oifname "$ft_wan_router" ip daddr $ft_inet_host accept
    iifname "$ft_wan_router" oifname "vpeer0" ip saddr $ft_inet_host accept
    iifname "$ft_up_router" oifname "$ft_wan_router" ip daddr $ft_excluded accept
    iifname "$ft_wan_router" oifname "$ft_up_router" ip saddr $ft_excluded accept
  }
}
NFT
  # The client's own resolver file; ip netns exec shows it as /etc/resolv.conf.
  mkdir -p "/etc/netns/$ft_ns_client"
  printf '# uplink resolver of the lab\nnameserver %s\noptions timeout:1\n' "$ft_router_addr" \
    > "/etc/netns/$ft_ns_client/resolv.conf"

  local password
  password=$(openssl rand -hex 12)
  (umask 077 && printf '%s\n' "$password" > "$ft_work/password")
  # The checks read the client's log lines in English, also on a system whose own
  # language (and so its tools') is another.
  (umask 077 && cat > "$ft_work/client.yaml" <<YAML
server_host: "$ft_server_addr"
server_port: $ft_port
username: "demo"
password: "$password"
verify_cert: true
ca_cert_file: "$ft_work/server.pem"
tun_interface: "$ft_adapter"
mtu: 1400
userspace_routing: false
set_default_route: true
exclude_routes: ["$ft_excluded/32"]
protect_local_network: true
local_networks: ["192.168.88.0/24"]
manage_ipv6: false
dns: ["$ft_inet_host"]
override_server_dns: true
max_reconnect_tries: 1
log_level: "debug"
language: "en"
YAML
  )
  mkdir -p "$ft_work/programdata"

  echo "== starting the test peer in $ft_ns_router"
  ip netns exec "$ft_ns_router" "$ft_peer_bin" --listen "$ft_server_addr" --port "$ft_port" --make-cert \
    --cert "$ft_work/server.pem" --key "$ft_work/server.key" --user demo --password-file "$ft_work/password" \
    --tun vpeer0 --mtu 1400 > "$ft_work/peer.log" 2>&1 &
  ft_peer_pid=$!
  lab_wait_for_line "$ft_work/peer.log" "listening on" 10
}

# IPv6 mode (optional; ft_ipv6_up after ft_up turns it on). The client's uplink, the
# router and the internet host get IPv6 beside IPv4; the router also answers as the SSTP
# server on an IPv6 address of its own. It forwards native IPv6 between the client's
# link and the internet host and its excluded address, and IPv6 leaving the peer's TUN
# to the internet host (the peer routes the tunnel's prefix fdab:739c:8061::/64 into it).
ft_router_addr6=2001:db8:99::1
ft_client_addr6=2001:db8:99::2
ft_server_addr6=2001:db8:97::1
ft_inet_host6=2001:db8:98::2
ft_excluded6=2001:db8:98::3

ft_ipv6_up() {
  echo "== IPv6 on the client's link, the router and the internet host"
  ip -n "$ft_ns_client" addr add "$ft_client_addr6/64" dev "$ft_up_client" nodad
  ip -n "$ft_ns_router" addr add "$ft_router_addr6/64" dev "$ft_up_router" nodad
  ip -n "$ft_ns_router" addr add 2001:db8:98::1/64 dev "$ft_wan_router" nodad
  ip -n "$ft_ns_router" addr add "$ft_server_addr6/128" dev lo
  ip -n "$ft_ns_inet" addr add "$ft_inet_host6/64" dev "$ft_wan_inet" nodad
  ip -n "$ft_ns_inet" addr add "$ft_excluded6/64" dev "$ft_wan_inet" nodad
  ip -n "$ft_ns_client" -6 route add default via "$ft_router_addr6"
  ip -n "$ft_ns_inet" -6 route add default via 2001:db8:98::1
  ip netns exec "$ft_ns_router" sysctl -qw net.ipv6.conf.all.forwarding=1
  ip netns exec "$ft_ns_router" nft -f - <<NFT
add rule inet velora_lab forward iifname "vpeer0" oifname "$ft_wan_router" ip6 daddr $ft_inet_host6 accept
add rule inet velora_lab forward iifname "$ft_wan_router" oifname "vpeer0" ip6 saddr $ft_inet_host6 accept
add rule inet velora_lab forward iifname "$ft_up_router" oifname "$ft_wan_router" ip6 daddr { $ft_inet_host6, $ft_excluded6 } accept
add rule inet velora_lab forward iifname "$ft_wan_router" oifname "$ft_up_router" ip6 saddr { $ft_inet_host6, $ft_excluded6 } accept
NFT
}

# Restarts the test peer listening on ADDRESS with a certificate of its own for it (in
# the run's folder as server-ADDRESS.pem), and any further peer arguments (--ipv6).
ft_peer_restart() {
  local address=$1
  shift
  if [ -n "$ft_peer_pid" ] && kill -0 "$ft_peer_pid" 2>/dev/null; then
    kill -TERM "$ft_peer_pid"; wait "$ft_peer_pid" || true
  fi
  ft_peer_pid=""
  ip netns exec "$ft_ns_router" "$ft_peer_bin" --listen "$address" --port "$ft_port" --make-cert \
    --cert "$ft_work/server-$address.pem" --key "$ft_work/server-$address.key" --user demo \
    --password-file "$ft_work/password" --tun vpeer0 --mtu 1400 "$@" > "$ft_work/peer.log" 2>&1 &
  ft_peer_pid=$!
  lab_wait_for_line "$ft_work/peer.log" "listening on" 10
}

# Waits until the client's addresses have left their tentative state, so that the route
# tables stop changing on their own.
ft_settle() {
  for _ in $(seq 100); do
    [ -z "$(ip -n "$ft_ns_client" -6 addr show tentative)" ] && { sleep 0.2; return 0; }
    sleep 0.1
  done
  echo "the client's IPv6 addresses stayed tentative" >&2
  return 1
}

# Starts corvel in the client namespace, logging to FILE (default client.log), and waits
# until the split default route through the adapter is in place.
ft_connect() {
  ft_client_log="$ft_work/${1:-client.log}"
  local client_bin
  client_bin=$(realpath "$ft_client_bin")
  # corvel keeps its instance lock and recovery state in ProgramData, here the run's own.
  (cd "$ft_work" && exec ip netns exec "$ft_ns_client" env ProgramData="$ft_work/programdata" \
    "$client_bin" connect -c "$ft_work/client.yaml") > "$ft_client_log" 2>&1 &
  ft_client_pid=$!
  for _ in $(seq 300); do
    ip -n "$ft_ns_client" -4 route show 128.0.0.0/1 2>/dev/null | grep -q "dev $ft_adapter" && return 0
    if ! kill -0 "$ft_client_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "the tunnel did not come up; the client's output:" >&2
  cat "$ft_client_log" >&2
  return 1
}

# Disconnects the client (SIGINT) and waits for it to end; its exit status is returned.
ft_disconnect() {
  local status=0
  kill -INT "$ft_client_pid"
  wait "$ft_client_pid" || status=$?
  ft_client_pid=""
  return "$status"
}

# Ends the run non-zero with a message and the end of the client's log (the EXIT trap
# cleans up).
ft_fail() {
  echo "CHECK FAILED: $*" >&2
  if [ -n "$ft_client_log" ] && [ -f "$ft_client_log" ]; then
    echo "-- client log (tail)" >&2
    tail -n 40 "$ft_client_log" >&2
  fi
  exit 1
}

# Checks that the client's routes and resolver file equal EXPECTED (default: the state
# saved in before.txt); WHAT names the moment in the message.
ft_expect_identical() {
  local what=$1 expected=${2:-$ft_work/before.txt}
  ft_client_state > "$ft_work/now.txt"
  if ! diff -u "$expected" "$ft_work/now.txt"; then ft_fail "$what: routes or resolver file differ"; fi
  if [ $# -gt 1 ]; then
    echo "routes and resolver file identical to the expected state ($what)"
  else
    echo "routes and resolver file identical to before ($what)"
  fi
}

# Checks that no route of the project's protocol and no recovery file is left.
ft_expect_nothing_owned() {
  if ip -n "$ft_ns_client" -4 route show table all | grep -q "proto 233"; then ft_fail "an owned route is left"; fi
  if ip -n "$ft_ns_client" -6 route show table all | grep -q "proto 233"; then ft_fail "an owned IPv6 route is left"; fi
  local f
  for f in corvel-network-snapshot.json windows-owned-routes-v1.json windows-owned-dns-v1.json \
    startup-recovery-required.json; do
    [ -e "$ft_work/programdata/Corvel/$f" ] && ft_fail "recovery file $f is left"
  done
  echo "no route of the project's protocol (233) and no recovery file left"
}

# Remembers how far the client's log has got; ft_wait_for_new_line looks only past it.
ft_mark_log() {
  ft_log_mark=$(wc -l < "$ft_client_log")
}

# Waits until a line containing TEXT appears in the client's log after the last mark (at
# most SECONDS) and prints it, or fails showing the new part of the log.
ft_wait_for_new_line() {
  local text=$1 deadline=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$deadline" ]; do
    # awk reads to the end, so no writer of the pipe dies of SIGPIPE (pipefail).
    grep -n -F -- "$text" "$ft_client_log" | awk -v mark="${ft_log_mark:-0}" \
      'int($0) > mark && !found { sub(/^[0-9]+:/, ""); print; found = 1 } END { exit !found }' && return 0
    sleep 0.2
  done
  echo "timed out waiting for \"$text\" in the client's log; since the mark:" >&2
  tail -n "+$((${ft_log_mark:-0} + 1))" "$ft_client_log" >&2
  return 1
}

# Waits until COMMAND (a string run by bash) succeeds, at most SECONDS.
ft_wait_until() { lab_wait_until "$@"; }

# Kills the client with SIGKILL, as a crash would, and waits for it.
ft_kill_client() {
  kill -KILL "$ft_client_pid"
  wait "$ft_client_pid" 2>/dev/null || true
  ft_client_pid=""
}

# Checks that the client's log shows the start-up recovery before the connection's
# network set-up, and prints the recovery's line.
ft_expect_recovery_first() {
  local recovered configuring
  recovered=$(grep -n "Startup network recovery completed" "$ft_client_log" | head -n 1 | cut -d: -f1)
  configuring=$(grep -n "Configuring VPN network" "$ft_client_log" | head -n 1 | cut -d: -f1)
  [ -n "$recovered" ] || ft_fail "no start-up recovery in the restarted client's log"
  [ -n "$configuring" ] && [ "$recovered" -lt "$configuring" ] ||
    ft_fail "the start-up recovery did not come before the connection"
  sed -n "${recovered}p" "$ft_client_log"
}
