# Sourced by scripts/demo.sh and bench/tunnel_throughput.sh: a tunnel lab on this machine.
# lab_up builds two network namespaces joined by a veth pair, starts the test peer in one
# and connects the client from the other; lab_down (installed as the EXIT trap) removes
# everything lab_up created. Needs root and the binaries in build/release.
#
# After lab_up: lab_ns_peer, lab_ns_client, lab_peer_addr, lab_client_addr (veth ends),
# lab_tunnel_peer=10.0.0.1 and lab_tunnel_client=10.0.0.2 (tunnel ends), lab_work (the
# run's folder), lab_peer_pid, lab_client_pid.

source "$(dirname "${BASH_SOURCE[0]}")/lab-common.sh"

lab_peer_bin=build/release/testpeer/testpeer
lab_client_bin=build/release/desktop/cli/corvel
lab_tag=$$
lab_ns_peer="velora-lab-peer-$lab_tag"
lab_ns_client="velora-lab-client-$lab_tag"
lab_veth_peer="vlp$lab_tag"
lab_veth_client="vlc$lab_tag"
lab_peer_addr=10.99.0.1
lab_client_addr=10.99.0.2
lab_tunnel_peer=10.0.0.1
lab_tunnel_client=10.0.0.2
lab_port=4443
lab_work=""
lab_peer_pid=""
lab_client_pid=""

lab_down() {
  trap - EXIT INT TERM
  set +e
  lab_end_process "$lab_client_pid" INT
  lab_end_process "$lab_peer_pid" TERM
  ip netns del "$lab_ns_client" 2>/dev/null
  ip netns del "$lab_ns_peer" 2>/dev/null
  [ -n "$lab_work" ] && rm -rf "$lab_work"
  echo "== cleaned up (namespaces, devices, processes and files of this run are gone)"
}

# Waits until device DEV in namespace NS carries the IPv4 address ADDR (at most SECONDS).
lab_wait_for_address() {
  local ns=$1 dev=$2 addr=$3 seconds=$4
  for _ in $(seq $((seconds * 10))); do
    ip -n "$ns" -4 -o addr show dev "$dev" 2>/dev/null | grep -Eq "inet $addr[ /]" && return 0
    sleep 0.1
  done
  echo "timed out waiting for $addr on $dev in $ns; the client's output:" >&2
  cat "$lab_work/client.log" >&2
  return 1
}

# Waits until something listens on TCP PORT in namespace NS (at most SECONDS).
lab_wait_for_listener() {
  local ns=$1 port=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    [ -n "$(ip netns exec "$ns" ss -ltnH "sport = :$port")" ] && return 0
    sleep 0.1
  done
  echo "timed out waiting for a listener on port $port in $ns" >&2
  return 1
}

lab_up() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "run as root (the lab creates network namespaces and TUN devices)" >&2
    return 1
  fi
  trap lab_down EXIT
  trap 'exit 130' INT TERM
  lab_work=$(mktemp -d /tmp/velora-lab-XXXXXX)

  echo "== namespaces $lab_ns_peer and $lab_ns_client joined by a veth pair"
  ip netns add "$lab_ns_peer"
  ip netns add "$lab_ns_client"
  ip link add "$lab_veth_peer" type veth peer name "$lab_veth_client"
  ip link set "$lab_veth_peer" netns "$lab_ns_peer"
  ip link set "$lab_veth_client" netns "$lab_ns_client"
  ip -n "$lab_ns_peer" addr add "$lab_peer_addr/24" dev "$lab_veth_peer"
  ip -n "$lab_ns_client" addr add "$lab_client_addr/24" dev "$lab_veth_client"
  for ns in "$lab_ns_peer" "$lab_ns_client"; do ip -n "$ns" link set lo up; done
  ip -n "$lab_ns_peer" link set "$lab_veth_peer" up
  ip -n "$lab_ns_client" link set "$lab_veth_client" up

  # A fresh password for this run; the files that hold it are readable by root only.
  local password
  password=$(openssl rand -hex 12)
  (umask 077 && printf '%s\n' "$password" > "$lab_work/password")
  (umask 077 && cat > "$lab_work/client.yaml" <<YAML
server_host: "$lab_peer_addr"
server_port: $lab_port
username: "demo"
password: "$password"
verify_cert: true
ca_cert_file: "$lab_work/server.pem"
tun_interface: "vlab0"
mtu: 1400
userspace_routing: true
log_level: "info"
YAML
  )

  echo "== starting the test peer in $lab_ns_peer"
  ip netns exec "$lab_ns_peer" "$lab_peer_bin" --listen "$lab_peer_addr" --port "$lab_port" --make-cert \
    --cert "$lab_work/server.pem" --key "$lab_work/server.key" --user demo --password-file "$lab_work/password" \
    --tun vpeer0 --mtu 1400 > "$lab_work/peer.log" 2>&1 &
  lab_peer_pid=$!
  lab_wait_for_line "$lab_work/peer.log" "listening on" 10
  cat "$lab_work/peer.log"

  echo "== connecting from $lab_ns_client (corvel connect)"
  # corvel keeps its instance lock and recovery state in ProgramData, here the run's own.
  local client_bin
  client_bin=$(realpath "$lab_client_bin")
  mkdir -p "$lab_work/programdata"
  (cd "$lab_work" && exec ip netns exec "$lab_ns_client" env ProgramData="$lab_work/programdata" \
    "$client_bin" connect -c "$lab_work/client.yaml") > "$lab_work/client.log" 2>&1 &
  lab_client_pid=$!
  lab_wait_for_address "$lab_ns_client" vlab0 "$lab_tunnel_client" 30
  echo "tunnel up: vlab0 $lab_tunnel_client -> $lab_tunnel_peer"
}

# Disconnects the client (SIGINT) and checks that corvel ended with status 0, its
# adapter is gone and it left no instance lock behind.
lab_disconnect() {
  local status=0
  kill -INT "$lab_client_pid"
  wait "$lab_client_pid" || status=$?
  lab_client_pid=""
  tail -n 2 "$lab_work/client.log"
  if [ "$status" -ne 0 ]; then
    echo "corvel ended with status $status after SIGINT" >&2
    return 1
  fi
  if ip -n "$lab_ns_client" link show dev vlab0 >/dev/null 2>&1; then
    echo "the client's adapter is still there after the disconnect" >&2
    return 1
  fi
  if [ -e "$lab_work/programdata/Corvel/corvel.lock" ]; then
    echo "corvel left its instance lock behind" >&2
    return 1
  fi
}
