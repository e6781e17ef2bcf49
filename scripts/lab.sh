#!/usr/bin/env bash
# Labs of the managed features on one machine (as root), with the real corvel and the
# outside services as the doubles the tests use (service_doubles, testpeer):
#
#   scripts/lab.sh route-sync   the control service grants routes to the device; they
#                               appear on the tunnel's adapter, follow each change of
#                               the grant and vanish when it is withdrawn or expires
#   scripts/lab.sh enroll       a device invitation registered with corvel enroll; the
#                               configuration it writes connects as the new device and
#                               receives its routes
#   scripts/lab.sh gateway      corvel as the LAN gateway: the far side of the tunnel
#                               downloads from a LAN host through it (NAT), the
#                               heartbeat reports the route ready; no rule is left
#   scripts/lab.sh pairing      corvel as a paired gateway (a LAN host behind it) and
#                               corvel as a visitor device, each with its own tunnel
#                               server: a stream from the visitor's loopback forward
#                               through the pair relay reaches the LAN host's echo and
#                               comes back intact (SHA-256 checked); once the control
#                               service stops, the approval runs out and both devices
#                               log the refused stream; nothing is left
#   scripts/lab.sh exit         corvel network-exit signs in and runs; a remote client
#                               connects through the pair relay double and downloads
#                               a file from behind the exit (SHA-256 checked); the
#                               session is reported closed, the run ends, sign-out
#
# Each feature builds its network namespaces ("client" runs corvel and the control
# double on its loopback, "server" runs the test peer, the gateway adds a "lan" host,
# pairing a "visitor" device as well),
# checks what a user would check, and removes everything it made, also when it fails or is interrupted. Any
# failed check ends it non-zero.
#   VELORA_BUILD_DIR=DIR  where the programs are (default build/release); build them with
#                         cmake --build DIR --target corvel testpeer service_doubles
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lab-common.sh

lab_build=$(realpath -m "${VELORA_BUILD_DIR:-build/release}")
lab_tag=$$
lab_ns_client="velora-lab-client-$lab_tag"
lab_ns_server="velora-lab-server-$lab_tag"
lab_link_client="lbc$lab_tag"
lab_link_server="lbs$lab_tag"
lab_server_addr=10.96.0.1
lab_client_addr=10.96.0.2
lab_adapter=ltun0
lab_port=4443
lab_work=""
lab_pids=()
lab_extra_ns=()
lab_ns_exit=""
declare -A lab_corvels=() lab_corvel_ns=()  # the running corvel connect of each device, by name

lab_down() {
  trap - EXIT INT TERM
  set +e
  local pid
  for pid in "${lab_corvels[@]}"; do lab_end_process "$pid" INT; done
  for pid in "${lab_pids[@]}"; do lab_end_process "$pid" TERM; done
  lab_remove_namespaces "$lab_ns_client" "$lab_ns_server" "${lab_extra_ns[@]}"
  [ -n "$lab_work" ] && rm -rf "$lab_work"
  echo "== cleaned up (namespaces, processes and files of this run are gone)"
}

# Ends the run non-zero with a message and the end of every log of the run (the EXIT
# trap cleans up).
lab_fail() {
  echo "CHECK FAILED: $*" >&2
  local log
  for log in "$lab_work"/*.log "$lab_work"/*.err; do
    [ -f "$log" ] || continue
    echo "-- $(basename "$log") (tail)" >&2
    tail -n 25 "$log" >&2
  done
  exit 1
}

# The two namespaces joined by a veth pair, and the run's folder.
lab_up() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "run as root (the lab creates network namespaces and TUN devices)" >&2
    exit 1
  fi
  local program
  for program in corvel:desktop/cli/corvel testpeer:testpeer/testpeer service_doubles:testsupport/service_doubles; do
    [ -x "$lab_build/${program#*:}" ] || {
      echo "$lab_build/${program#*:} is missing: cmake --build $lab_build --target ${program%%:*}" >&2
      exit 1
    }
  done
  trap lab_down EXIT
  trap 'exit 130' INT TERM
  lab_work=$(mktemp -d /tmp/velora-lab-XXXXXX)
  echo "== namespaces: client $lab_ns_client, server $lab_ns_server"
  lab_add_namespaces "$lab_ns_client" "$lab_ns_server"
  lab_link "$lab_ns_client" "$lab_link_client" "$lab_client_addr/24" \
    "$lab_ns_server" "$lab_link_server" "$lab_server_addr/24"
  # The client's own resolver file (ip netns exec shows it as /etc/resolv.conf).
  mkdir -p "/etc/netns/$lab_ns_client"
  printf 'nameserver %s\n' "$lab_server_addr" > "/etc/netns/$lab_ns_client/resolv.conf"
  (umask 077 && openssl rand -hex 12 > "$lab_work/password")
  mkdir -p "$lab_work/programdata"
}

# Starts PROGRAM (a path below the build folder) with ARGS in namespace NS, logging to
# the run's folder as LOG, and waits for its "listening on" line.
lab_start() {
  local ns=$1 log=$2 program=$3
  shift 3
  ip netns exec "$ns" "$lab_build/$program" "$@" > "$lab_work/$log" 2>&1 &
  lab_pids+=($!)
  lab_wait_for_line "$lab_work/$log" "listening on" 20
}

# Serves the folder DIR over HTTP on ADDRESS:8080 in namespace NS (access log LOG in
# the run's folder) and waits until it listens.
lab_start_web() {
  local ns=$1 address=$2 dir=$3 log=$4
  (cd "$dir" && exec ip netns exec "$ns" /usr/bin/python3 -m http.server 8080 --bind "$address") \
    > "$lab_work/$log" 2>&1 &
  lab_pids+=($!)
  lab_wait_until "[ -n \"\$(ip netns exec $ns ss -ltnH 'sport = :8080')\" ]" 20 || lab_fail "the web server did not start"
}

# Downloads URL in namespace NS and checks that it is the file SOURCE (its SHA-256);
# WAY says which way it came.
lab_expect_download() {
  local ns=$1 url=$2 source=$3 way=$4 want got
  ip netns exec "$ns" curl -sS --max-time 30 -o "$lab_work/downloaded" "$url" || lab_fail "no download $way"
  want=$(sha256sum < "$source" | cut -d' ' -f1)
  got=$(sha256sum < "$lab_work/downloaded" | cut -d' ' -f1)
  [ "$want" = "$got" ] || lab_fail "the download $way differs: SHA-256 $got, want $want"
  echo "$(stat -c %s "$source") bytes $way, SHA-256 $got as sent"
}

# The test peer for device DEVICE (further ARGS follow), writing each session's route
# binding to the run's folder.
lab_start_peer() {
  local device=$1
  shift
  lab_start "$lab_ns_server" peer.log testpeer/testpeer --listen "$lab_server_addr" --port "$lab_port" \
    --make-cert --cert "$lab_work/server.pem" --key "$lab_work/server.key" --user "device_$device" \
    --password-file "$lab_work/password" --tun lpeer0 --mtu 1400 --binding-file "$lab_work/binding" "$@"
}

# The run's configuration NAME.yaml for the tunnel server at SERVER (the run's port and
# password) as USER, trusting the file TRUST; with DEVICE, as that managed device of
# account a1. The feature's section follows on standard input.
lab_write_config() {
  local name=$1 server=$2 user=$3 trust=$4 device=${5:-}
  (umask 077 && {
    cat <<YAML
server_host: "$server"
server_port: $lab_port
username: "$user"
password: "$(cat "$lab_work/password")"
verify_cert: true
ca_cert_file: "$trust"
YAML
    if [ -n "$device" ]; then printf 'device_id: "%s"\naccount_id: "a1"\n' "$device"; fi
    cat <<YAML
tun_interface: "$lab_adapter"
mtu: 1400
timeout: 30
set_default_route: false
userspace_routing: false
log_level: "debug"
YAML
    cat
  } > "$lab_work/$name.yaml")
}

# A managed device's configuration for the peer (device DEVICE of account a1), trusting
# the peer and the file TRUST; the feature's section follows on standard input.
lab_write_device_config() {
  lab_write_config client "$lab_server_addr" "device_$1" "$2" "$1"
}

# Starts corvel connect in namespace NS (default the client's) with the run's file
# NAME.yaml (default client), logging to NAME.log, and waits for its adapter's address
# ADDRESS (default 10.0.0.2). Further arguments are environment settings of the run
# (a device's own folders).
lab_connect() {
  local address=${1:-10.0.0.2} ns=${2:-$lab_ns_client} name=${3:-client}
  shift $(($# < 3 ? $# : 3))
  (cd "$lab_work" && exec ip netns exec "$ns" env LANG=C.UTF-8 ProgramData="$lab_work/programdata" "$@" \
    "$lab_build/desktop/cli/corvel" connect -c "$lab_work/$name.yaml") > "$lab_work/$name.log" 2>&1 &
  lab_corvels[$name]=$!
  lab_corvel_ns[$name]=$ns
  lab_wait_until "ip -n $ns -4 addr show dev $lab_adapter | grep -Eq 'inet $address[ /]'" 30 ||
    lab_fail "the tunnel of $name did not come up"
  echo "connected ($name): $(ip -n "$ns" -4 -o addr show dev "$lab_adapter" | awk '{print $4}') on $lab_adapter"
}

# Disconnects corvel NAME (default client; SIGINT) and checks that it ended with status 0
# and took its adapter with it.
lab_disconnect() {
  local name=${1:-client} status=0
  local pid=${lab_corvels[$name]} ns=${lab_corvel_ns[$name]}
  kill -INT "$pid"
  wait "$pid" || status=$?
  unset "lab_corvels[$name]"
  [ "$status" -eq 0 ] || lab_fail "corvel ($name) ended with status $status"
  ip -n "$ns" link show dev "$lab_adapter" >/dev/null 2>&1 && lab_fail "the adapter of $name is left"
  echo "disconnected ($name); the adapter is gone"
}

# --- route-sync ------------------------------------------------------------------------------

lab_route() {  # the client's route for PREFIX, if any
  ip -n "$lab_ns_client" -4 route show exact "$1"
}

lab_expect_route() {  # PREFIX appears on the adapter as a synced route (proto 242)
  lab_wait_until "ip -n $lab_ns_client -4 route show exact $1 | grep -q 'dev $lab_adapter proto 242 '" "$2" ||
    lab_fail "the granted route $1 did not appear"
  echo "route appeared: $(lab_route "$1")"
}

lab_expect_no_route() {  # PREFIX vanishes
  lab_wait_until "[ -z \"\$(ip -n $lab_ns_client -4 route show exact $1)\" ]" "$2" ||
    lab_fail "the route $1 did not vanish: $(lab_route "$1")"
  echo "route vanished: $1"
}

lab_route_sync() {
  lab_up
  local device
  device=$(openssl rand -hex 16)
  echo "== test peer (the tunnel's server) in $lab_ns_server"
  lab_start_peer "$device"
  echo "== control service double in $lab_ns_client (grants valid for 3 s)"
  echo "lan:1 10.9.0.0/24" > "$lab_work/routes"
  lab_start "$lab_ns_client" control.log testsupport/service_doubles control --account a1 --device "$device" \
    --password-file "$lab_work/password" --binding-file "$lab_work/binding" --routes-file "$lab_work/routes" \
    --ca-out "$lab_work/control-ca.pem" --valid-for 3
  local control_pid=${lab_pids[-1]} url
  url=$(sed -n 's/^listening on //p' "$lab_work/control.log")
  cat "$lab_work/server.pem" "$lab_work/control-ca.pem" > "$lab_work/trust.pem"
  lab_write_device_config "$device" "$lab_work/trust.pem" <<YAML
route_sync:
  enabled: true
  control_url: "$url"
  state_file: "$lab_work/routes-journal/device.json"
YAML

  echo "== connecting (corvel connect); the grant: 10.9.0.0/24"
  lab_connect
  lab_expect_route 10.9.0.0/24 30
  [ -e "$lab_work/routes-journal/device.json" ] || lab_fail "no route journal while routes are held"

  echo "== the grant changes to 10.10.0.0/16"
  echo "lan:2 10.10.0.0/16" > "$lab_work/routes"
  lab_expect_route 10.10.0.0/16 15
  lab_expect_no_route 10.9.0.0/24 15

  echo "== the grant is withdrawn (no routes)"
  : > "$lab_work/routes"
  lab_expect_no_route 10.10.0.0/16 15

  echo "== granted again, then the control service stops: the grant expires"
  echo "lan:3 10.11.0.0/16" > "$lab_work/routes"
  lab_expect_route 10.11.0.0/16 15
  lab_end_process "$control_pid" TERM
  lab_expect_no_route 10.11.0.0/16 10

  echo "== disconnecting"
  lab_disconnect
  [ -z "$(ip -n "$lab_ns_client" -4 route show table all proto 242)" ] || lab_fail "a synced route is left"
  [ -e "$lab_work/routes-journal/device.json" ] && lab_fail "the route journal is left"
  echo "no synced route (proto 242) and no route journal left"
  echo "== route-sync lab passed"
}

# --- enroll ----------------------------------------------------------------------------------

lab_enroll() {
  lab_up
  local device
  device=$(openssl rand -hex 16)
  echo "== test peer in $lab_ns_server, expecting the device the control service registers (10.0.0.5)"
  lab_start_peer "$device" --client-ip 10.0.0.5
  echo "== control service double in $lab_ns_client, named enroll.velora.test there"
  # ip netns exec shows the namespace's own hosts file as /etc/hosts.
  printf '127.0.0.1 localhost\n127.0.0.1 enroll.velora.test\n' > "/etc/netns/$lab_ns_client/hosts"
  echo "lan:1 10.9.0.0/24" > "$lab_work/routes"
  lab_start "$lab_ns_client" control.log testsupport/service_doubles control --account a1 --device "$device" \
    --password-file "$lab_work/password" --binding-file "$lab_work/binding" --routes-file "$lab_work/routes" \
    --ca-out "$lab_work/control-ca.pem" --assigned-ip 10.0.0.5
  local port
  port=$(sed -n 's/^listening on https:\/\/127\.0\.0\.1://p' "$lab_work/control.log")
  # One trust file for the control service and the tunnel's server.
  cat "$lab_work/server.pem" "$lab_work/control-ca.pem" > "$lab_work/trust.pem"
  cat > "$lab_work/invitation.json" <<JSON
{"kind":"velorix-device-invitation","version":1,"token":"lab-invitation-token",
 "control_url":"https://enroll.velora.test:$port","account_id":"a1","name":"Lab laptop",
 "server":"$lab_server_addr","port":$lab_port}
JSON

  echo "== corvel enroll --invitation (answered yes)"
  echo yes | (cd "$lab_work" && ip netns exec "$lab_ns_client" env LANG=C.UTF-8 ProgramData="$lab_work/programdata" \
    "$lab_build/desktop/cli/corvel" enroll --invitation "$lab_work/invitation.json" \
    --output "$lab_work/device.json" --ca-cert "$lab_work/trust.pem" --route-sync) > "$lab_work/enroll.log" 2>&1 ||
    lab_fail "the enrollment failed"
  cat "$lab_work/enroll.log"
  grep -q "^Device: $device\$" "$lab_work/enroll.log" || lab_fail "the registered device is not shown"
  grep -q "^VPN IP: 10.0.0.5\$" "$lab_work/enroll.log" || lab_fail "the device's address is not shown"
  [ "$(stat -c %a "$lab_work/device.json")" = 600 ] || lab_fail "the device's configuration is readable by others"
  grep -q "lab-invitation-token" "$lab_work/device.json" "$lab_work/enroll.log" && lab_fail "the one-use token was kept"
  echo "device configuration written (mode 600), without the token"

  echo "== connecting with the enrolled configuration (corvel connect -c device.json)"
  cp "$lab_work/device.json" "$lab_work/client.yaml"
  sed -i "s/\"tun_interface\": \"[^\"]*\"/\"tun_interface\": \"$lab_adapter\"/" "$lab_work/client.yaml"
  lab_connect 10.0.0.5
  ip netns exec "$lab_ns_client" ping -c 2 -i 0.3 -W 2 10.0.0.1 >/dev/null || lab_fail "no ping to the tunnel's server"
  echo "the tunnel's server answers through the adapter"
  lab_expect_route 10.9.0.0/24 30
  echo "== disconnecting"
  lab_disconnect
  [ -z "$(ip -n "$lab_ns_client" -4 route show table all proto 242)" ] || lab_fail "a synced route is left"
  echo "== enroll lab passed"
}

# --- gateway ---------------------------------------------------------------------------------

lab_gateway() {
  lab_up
  local device lan_ns="velora-lab-lan-$lab_tag"
  lab_extra_ns+=("$lan_ns")
  device=$(openssl rand -hex 16)
  echo "== LAN host 192.168.77.10 in $lan_ns, behind the client ($lab_ns_client is its gateway)"
  lab_add_namespaces "$lan_ns"
  lab_link "$lan_ns" "lbh$lab_tag" 192.168.77.10/24 "$lab_ns_client" lan0 192.168.77.1/24
  mkdir -p "$lab_work/lan-share" && head -c 1048576 /dev/urandom > "$lab_work/lan-share/file"
  lab_start_web "$lan_ns" 192.168.77.10 "$lab_work/lan-share" lan-http.log

  echo "== test peer in $lab_ns_server; control service double in $lab_ns_client"
  lab_start_peer "$device" --gateway-binding-file "$lab_work/gateway-binding"
  lab_start "$lab_ns_client" control.log testsupport/service_doubles control --account a1 --device "$device" \
    --password-file "$lab_work/password" --binding-file "$lab_work/binding" --routes-file "$lab_work/routes" \
    --ca-out "$lab_work/control-ca.pem"
  local url
  url=$(sed -n 's/^listening on //p' "$lab_work/control.log")
  cat "$lab_work/server.pem" "$lab_work/control-ca.pem" > "$lab_work/trust.pem"
  lab_write_device_config "$device" "$lab_work/trust.pem" <<YAML
gateway:
  enabled: true
  mode: nat
  lan_interface: "lan0"
  published_cidrs: ["192.168.77.0/24"]
  allowed_sources: ["10.0.0.1/32"]
  manage_forwarding: true
  state_file: "$lab_work/gateway/office.json"
  control_url: "$url"
YAML

  echo "== corvel gateway report (the LAN is reported; the double approves it)"
  (cd "$lab_work" && ip netns exec "$lab_ns_client" env LANG=C.UTF-8 ProgramData="$lab_work/programdata" \
    "$lab_build/desktop/cli/corvel" gateway report -c "$lab_work/client.yaml" --control-url "$url") ||
    lab_fail "the gateway report failed"
  echo "== connecting as the gateway"
  lab_connect
  lab_wait_until "[ -e $lab_work/gateway/office.json ]" 15 || lab_fail "no gateway journal"
  lab_wait_for_line "$lab_work/peer.log" "session forwarding" 15
  # The far side sends the LAN's traffic into the tunnel.
  ip -n "$lab_ns_server" route add 192.168.77.0/24 dev lpeer0

  echo "== the far side (the peer's side of the tunnel) downloads from the LAN host"
  lab_expect_download "$lab_ns_server" http://192.168.77.10:8080/file "$lab_work/lan-share/file" \
    "from the LAN host through the tunnel and the gateway"
  grep -q '^192\.168\.77\.1 ' "$lab_work/lan-http.log" || lab_fail "the LAN host did not see the gateway's address"
  echo "the LAN host saw the request from the gateway's LAN address (NAT)"
  lab_wait_for_line "$lab_work/control.log" '"nat_ready":true' 20
  echo "the gateway's heartbeat reports the route ready"

  echo "== disconnecting"
  lab_disconnect
  ip netns exec "$lab_ns_client" iptables -w 5 -S | grep -q SSTPG_ && lab_fail "a gateway filter rule is left"
  ip netns exec "$lab_ns_client" iptables -w 5 -t nat -S | grep -q SSTPG_ && lab_fail "a gateway NAT rule is left"
  [ -e "$lab_work/gateway/office.json" ] && lab_fail "the gateway journal is left"
  echo "no gateway rule and no gateway journal left"
  echo "== gateway lab passed"
}

# --- pairing ---------------------------------------------------------------------------------

# A TCP echo on ADDRESS:PORT in namespace NS that logs each connection's source to LOG
# in the run's folder; waits until it listens.
lab_start_echo() {
  local ns=$1 address=$2 port=$3 log=$4
  ip netns exec "$ns" /usr/bin/python3 -u -c '
import socket, sys, threading
server = socket.create_server((sys.argv[1], int(sys.argv[2])))
print("listening on", sys.argv[1], flush=True)
def serve(conn, peer):
    print("connection from", peer[0], flush=True)
    with conn:
        while data := conn.recv(65536):
            conn.sendall(data)
while True:
    conn, peer = server.accept()
    threading.Thread(target=serve, args=(conn, peer), daemon=True).start()
' "$address" "$port" > "$lab_work/$log" 2>&1 &
  lab_pids+=($!)
  lab_wait_for_line "$lab_work/$log" "listening on" 20 || lab_fail "the echo service did not start"
}

# Sends the file PAYLOAD to 127.0.0.1:PORT in namespace NS, reads the stream back until
# the far end closes it, and checks that it came back intact (its SHA-256).
lab_expect_echo() {
  local ns=$1 port=$2 payload=$3 want got
  ip netns exec "$ns" /usr/bin/python3 -c '
import socket, sys, threading
data = open(sys.argv[2], "rb").read()
conn = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
def send():
    conn.sendall(data)
    conn.shutdown(socket.SHUT_WR)
sender = threading.Thread(target=send)
sender.start()
received = bytearray()
while chunk := conn.recv(65536):
    received += chunk
sender.join()
open(sys.argv[3], "wb").write(received)
' "$port" "$payload" "$lab_work/echoed" || lab_fail "no stream through the pair relay"
  want=$(sha256sum < "$payload" | cut -d' ' -f1)
  got=$(sha256sum < "$lab_work/echoed" | cut -d' ' -f1)
  [ "$want" = "$got" ] ||
    lab_fail "the stream came back changed: $(stat -c %s "$lab_work/echoed") bytes, SHA-256 $got, want $want"
  echo "$(stat -c %s "$payload") bytes to the LAN host and back through the pair relay, SHA-256 $got as sent"
}

# Whether a stream to 127.0.0.1:PORT (the argument) passes: connects, sends a line and
# succeeds when an answer comes back (the refused relay closes the connection instead).
lab_refused_check='
import socket, sys
conn = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
conn.sendall(b"ping\n")
try:
    sys.exit(0 if conn.recv(16) else 1)
except OSError:
    sys.exit(1)
'

# corvel with the folders of one device (its identity and state), as a command prefix.
lab_device_env() {
  local name=$1
  mkdir -p "$lab_work/$name-config" "$lab_work/$name-programdata"
  echo env XDG_CONFIG_HOME="$lab_work/$name-config" ProgramData="$lab_work/$name-programdata"
}

lab_pairing() {
  lab_up
  local device lan_ns="velora-lab-lan-$lab_tag" visitor_ns="velora-lab-visitor-$lab_tag"
  local visitor_server=10.96.1.1 gateway_env visitor_env gateway_key visitor_key
  lab_extra_ns+=("$lan_ns" "$visitor_ns")
  device=$(openssl rand -hex 16)
  echo "== gateway device $lab_ns_client with the LAN host 192.168.77.10 ($lan_ns) behind it;"
  echo "   visitor device $visitor_ns; both reach their tunnel servers in $lab_ns_server"
  lab_add_namespaces "$lan_ns" "$visitor_ns"
  lab_link "$lan_ns" "lbh$lab_tag" 192.168.77.10/24 "$lab_ns_client" lan0 192.168.77.1/24
  lab_link "$visitor_ns" "lbw$lab_tag" 10.96.1.2/24 "$lab_ns_server" "lbx$lab_tag" "$visitor_server/24"
  mkdir -p "/etc/netns/$visitor_ns"
  printf 'nameserver %s\n' "$visitor_server" > "/etc/netns/$visitor_ns/resolv.conf"
  # The tunnel servers route between the two devices' tunnels.
  ip netns exec "$lab_ns_server" sysctl -qw net.ipv4.ip_forward=1
  lab_start_echo "$lan_ns" 192.168.77.10 8080 lan-echo.log

  echo "== the devices' pairing keys (corvel gateway pairing public-key), each given to the other"
  read -r -a gateway_env <<< "$(lab_device_env gateway)"
  read -r -a visitor_env <<< "$(lab_device_env visitor)"
  gateway_key=$("${gateway_env[@]}" "$lab_build/desktop/cli/corvel" gateway pairing public-key) ||
    lab_fail "no gateway pairing key"
  visitor_key=$("${visitor_env[@]}" "$lab_build/desktop/cli/corvel" gateway pairing public-key) ||
    lab_fail "no visitor pairing key"
  echo "gateway $gateway_key, visitor $visitor_key"

  echo "== tunnel servers: the gateway's (10.0.0.2) and the visitor's (10.0.1.2); control service double"
  lab_start_peer "$device" --gateway-binding-file "$lab_work/gateway-binding"
  lab_start "$lab_ns_server" visitor-peer.log testpeer/testpeer --listen "$visitor_server" --port "$lab_port" \
    --make-cert --cert "$lab_work/visitor-server.pem" --key "$lab_work/visitor-server.key" --user visitor \
    --password-file "$lab_work/password" --tun lpeer1 --mtu 1400 --client-ip 10.0.1.2 --server-ip 10.0.1.1
  lab_start "$lab_ns_client" control.log testsupport/service_doubles control --account a1 --device "$device" \
    --password-file "$lab_work/password" --binding-file "$lab_work/binding" --routes-file "$lab_work/routes" \
    --ca-out "$lab_work/control-ca.pem"
  local url control_pid=${lab_pids[-1]}
  url=$(sed -n 's/^listening on //p' "$lab_work/control.log")
  cat "$lab_work/server.pem" "$lab_work/control-ca.pem" > "$lab_work/trust.pem"
  lab_write_device_config "$device" "$lab_work/trust.pem" <<YAML
gateway:
  enabled: true
  mode: paired_services
  lan_interface: "lan0"
  published_cidrs: ["192.168.77.0/24"]
  allowed_sources: ["10.0.1.2/32"]
  service_grants: [{address: "192.168.77.10", protocol: "tcp", port: 8080}]
  pairing: {port: 5000, visitor_public_keys: ["$visitor_key"]}
  manage_forwarding: false
  state_file: "$lab_work/gateway/office.json"
  control_url: "$url"
YAML
  lab_write_config visitor "$visitor_server" visitor "$lab_work/visitor-server.pem" <<YAML
lan_pair_visitor:
  enabled: true
  gateway_endpoint: "10.0.0.2:5000"
  gateway_public_key: "$gateway_key"
  forwards: [{protocol: "tcp", local_port: 18080, target: "192.168.77.10:8080"}]
YAML

  echo "== corvel gateway report (the LAN route is reported; the double approves it)"
  (cd "$lab_work" && ip netns exec "$lab_ns_client" "${gateway_env[@]}" LANG=C.UTF-8 \
    "$lab_build/desktop/cli/corvel" gateway report -c "$lab_work/client.yaml") > "$lab_work/report.log" 2>&1 ||
    lab_fail "the gateway report failed"
  echo "== connecting the paired gateway"
  lab_connect 10.0.0.2 "$lab_ns_client" client "${gateway_env[@]:1}"
  lab_wait_until "[ -n \"\$(ip netns exec $lab_ns_client ss -ltnH 'sport = :5000')\" ]" 15 ||
    lab_fail "the paired gateway does not listen on its tunnel address"
  echo "the paired gateway listens on 10.0.0.2:5000"
  # The second heartbeat is sent only once the first one's acknowledgement leased the route.
  lab_wait_for_line "$lab_work/control.log" "gateway heartbeat 2:" 20 || lab_fail "the route was not leased"
  echo "the heartbeat's acknowledgement leases the LAN route"

  echo "== connecting the visitor"
  lab_connect 10.0.1.2 "$visitor_ns" visitor "${visitor_env[@]:1}"
  lab_wait_until "[ -n \"\$(ip netns exec $visitor_ns ss -ltnH 'sport = :18080')\" ]" 15 ||
    lab_fail "the visitor does not listen on its forward"
  [ -n "$(ip -n "$visitor_ns" -4 route show 10.0.0.2)" ] || lab_fail "no host route to the paired gateway"
  [ -e "$lab_work/visitor-config/Corvel/advanced/lan-pairing/visitor-route.json" ] ||
    lab_fail "no journal of the visitor's host route"
  echo "the visitor listens on 127.0.0.1:18080, with its journaled host route to 10.0.0.2"

  echo "== a stream through the pair relay to the LAN host's echo and back"
  head -c 1048576 /dev/urandom > "$lab_work/payload"
  lab_expect_echo "$visitor_ns" 18080 "$lab_work/payload"
  grep -q '^connection from 192\.168\.77\.1$' "$lab_work/lan-echo.log" ||
    lab_fail "the LAN host did not see the gateway's LAN address"
  echo "the LAN host saw the connection from the gateway's LAN address"

  echo "== the control service stops: the route's approval runs out, a new stream is refused"
  lab_end_process "$control_pid" TERM
  lab_wait_until "! ip netns exec $visitor_ns /usr/bin/python3 -c '$lab_refused_check' 18080" 20 ||
    lab_fail "a stream still passes without the control service's approval"
  lab_wait_for_line "$lab_work/client.log" "refused the visitor at 10\.0\.1\.2:[0-9]* for 192\.168\.77\.10:8080" 10 ||
    lab_fail "the gateway did not log the refusal"
  lab_wait_for_line "$lab_work/visitor.log" "through the gateway 10\.0\.0\.2:5000 to 192\.168\.77\.10:8080 was refused" 10 ||
    lab_fail "the visitor did not log the refusal"
  echo "gateway: $(grep -o 'LAN pairing: refused the visitor.*' "$lab_work/client.log" | tail -n 1)"
  echo "visitor: $(grep -o 'LAN pairing: the relay.*' "$lab_work/visitor.log" | tail -n 1)"

  echo "== disconnecting the visitor, then the gateway"
  lab_disconnect visitor
  [ -z "$(ip -n "$visitor_ns" -4 route show 10.0.0.2)" ] || lab_fail "the host route to the gateway is left"
  [ -e "$lab_work/visitor-config/Corvel/advanced/lan-pairing/visitor-route.json" ] &&
    lab_fail "the visitor's route journal is left"
  lab_disconnect client
  [ -e "$lab_work/gateway/office.json" ] && lab_fail "the gateway journal is left"
  [ -n "$(ip netns exec "$lab_ns_client" ss -ltnH 'sport = :5000')" ] && lab_fail "the pairing listener is left"
  echo "no host route, no journal and no pairing listener left"
  echo "== pairing lab passed"
}

# --- exit ------------------------------------------------------------------------------------

# corvel network-exit in the exit's namespace, as a command prefix (set by lab_exit). In
# the program's own mount namespace a folder with a "device" entry stands over the
# uplink's sysfs folder (so the veth counts as the hardware adapter the exit insists
# on), and the machine's exit lock and credential folders are the run's own. A simple
# command, so that a background run's $! is the program itself.
lab_exit_cmd=()

lab_exit() {
  lab_up
  lab_ns_exit="velora-lab-exit-$lab_tag"
  lab_extra_ns+=("$lab_ns_exit")
  local svc=$lab_ns_server public=45.83.0.2 relay=45.83.0.3
  echo "== the exit's namespace $lab_ns_exit, whose uplink leads to the services in $svc"
  lab_add_namespaces "$lab_ns_exit"
  lab_link "$lab_ns_exit" "lbu$lab_tag" 10.77.0.2/24 "$svc" "lbv$lab_tag" 10.77.0.1/24
  lab_wait_until "ip -n $lab_ns_exit link show lbu$lab_tag | grep -q LOWER_UP" 10 || lab_fail "the exit's uplink has no carrier"
  ip -n "$lab_ns_exit" route add default via 10.77.0.1
  mkdir -p "/etc/netns/$lab_ns_exit"
  echo "nameserver 10.77.0.1" > "/etc/netns/$lab_ns_exit/resolv.conf"
  mkdir -p "$lab_work/uplink-sysfs" "$lab_work/home" "$lab_work/config" "$lab_work/exit-svc"
  : > "$lab_work/uplink-sysfs/device"
  mkdir -m 700 "$lab_work/machine-lock"
  # The mount point for the run's own lock folder (the installed product has it). It
  # stays, empty: another run or test beside this one may be mounting on it. The
  # credential folder lives in the run's own state folder ($ProgramData).
  mkdir -p /run/kestrune

  lab_exit_cmd=(ip netns exec "$lab_ns_exit" env LANG=C.UTF-8 HOME="$lab_work/home" XDG_CONFIG_HOME="$lab_work/config"
    ProgramData="$lab_work/exit-programdata" SSL_CERT_FILE="$lab_work/exit-svc/roots.pem"
    sh -c 'mount --bind "$0" "/sys/class/net/$1/" && mount --bind "$2" /run/kestrune && shift 2 && exec "$@"'
    "$lab_work/uplink-sysfs" "lbu$lab_tag" "$lab_work/machine-lock"
    "$lab_build/desktop/cli/corvel" network-exit)

  echo "== account, control and pair relay doubles in $svc (the exit reaches the relay at $relay, remote clients at $lab_server_addr)"
  (umask 077 && openssl rand -hex 12 > "$lab_work/client-password")
  # The exit dials a relay only at a public address: the relay's side for it gets one.
  ip -n "$svc" addr add "$relay/32" dev lo
  lab_start "$svc" exit-services.log testsupport/service_doubles exit --service-address 10.77.0.1 \
    --relay-exit-address "$relay" --relay-client-address "$lab_server_addr" \
    --client-password-file "$lab_work/client-password" \
    --dir "$lab_work/exit-svc"
  local port relay_port
  port=$(sed -n 's/^listening on https:\/\/127\.0\.0\.1://p' "$lab_work/exit-services.log")
  relay_port=$(sed -n 's/^relay client port //p' "$lab_work/exit-services.log")
  # The services listen on the namespace's loopback; their address is forwarded there.
  ip netns exec "$svc" sysctl -qw net.ipv4.conf.all.route_localnet=1
  ip netns exec "$svc" iptables -w 5 -t nat -A PREROUTING -d 10.77.0.1 -p tcp --dport "$port" \
    -j DNAT --to-destination "127.0.0.1:$port"
  # The exit checks everything against the system's roots: the services' CA and the relay.
  cat "$lab_work/exit-svc/ca.pem" "$lab_work/exit-svc/relay-exit.pem" > "$lab_work/exit-svc/roots.pem"
  echo "== a web server on $public (the internet behind the exit) with a 1 MiB file"
  ip -n "$svc" addr add "$public/32" dev lo
  mkdir -p "$lab_work/share" && head -c 1048576 /dev/urandom > "$lab_work/share/file"
  lab_start_web "$svc" "$public" "$lab_work/share" web.log

  echo "== corvel network-exit login, then run"
  echo secret | "${lab_exit_cmd[@]}" login --password-stdin --api "https://10.77.0.1:$port" --account alice ||
    lab_fail "the exit's sign-in failed"
  "${lab_exit_cmd[@]}" run --share-platform-pool --duration 40s > "$lab_work/exit-run.log" 2> "$lab_work/exit-run.err" &
  local run_pid=$!
  lab_pids+=("$run_pid")
  lab_wait_for_line "$lab_work/exit-run.log" '"state":"ready"' 30
  echo "the exit is ready"

  echo "== a remote client connects through the pair relay (corvel connect in $lab_ns_client)"
  (umask 077 && cat > "$lab_work/client.yaml" <<YAML
server_host: "$lab_server_addr"
server_port: $relay_port
username: "alice"
password: "$(cat "$lab_work/client-password")"
verify_cert: true
ca_cert_file: "$lab_work/exit-svc/relay-client.pem"
tun_interface: "$lab_adapter"
mtu: 1400
userspace_routing: true
timeout: 30
log_level: "debug"
YAML
  )
  lab_connect
  lab_wait_for_line "$lab_work/exit-run.log" '"state":"in_use"' 30
  echo "the exit serves the session"
  ip -n "$lab_ns_client" route add "$public/32" dev "$lab_adapter"
  lab_expect_download "$lab_ns_client" "http://$public:8080/file" "$lab_work/share/file" \
    "through the relay and out of the exit"
  grep -q '^10\.77\.0\.2 ' "$lab_work/web.log" || lab_fail "the web server did not see the exit's uplink address"
  echo "the web server saw the request from the exit's uplink address"

  echo "== the remote client disconnects; the exit reports the session closed"
  lab_disconnect
  lab_wait_for_line "$lab_work/exit-services.log" '"reason":"session_closed"' 20
  local status=0
  wait "$run_pid" || status=$?
  [ "$status" -eq 0 ] || lab_fail "corvel network-exit run ended with status $status: $(tail -5 "$lab_work/exit-run.err")"
  tail -n 1 "$lab_work/exit-run.log" | grep -q '"state":"off"' || lab_fail "the exit's last snapshot is not off"
  echo "the exit ended its run (last state off)"
  "${lab_exit_cmd[@]}" logout || lab_fail "the exit's sign-out failed"
  lab_credentials="$lab_work/exit-programdata/Corvel/credentials"
  [ -d "$lab_credentials" ] || lab_fail "the exit kept no credential folder in its state folder"
  [ -z "$(ls -A "$lab_credentials")" ] || lab_fail "a credential is left after the sign-out"
  echo "signed out; no credential left"
  echo "== exit lab passed"
}

case "${1:-}" in
  route-sync) lab_route_sync ;;
  enroll) lab_enroll ;;
  gateway) lab_gateway ;;
  pairing) lab_pairing ;;
  exit) lab_exit ;;
  *)
    echo "usage: scripts/lab.sh route-sync | enroll | gateway | pairing | exit" >&2
    exit 2
    ;;
esac
