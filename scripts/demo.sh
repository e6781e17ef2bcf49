#!/usr/bin/env bash
# The main job, end to end on one machine (as root): installs the dependencies, builds,
# creates two network namespaces joined by a veth pair, starts the test peer (SSTP
# server with its own TUN) in one, connects the client from the other with a small
# configuration file, shows the tunnel (addresses, a ping, a transfer), disconnects and
# removes everything it created, also when interrupted.
#   VELORA_DEMO_SKIP_BUILD=1  use the binaries already in build/release
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: run as root (it creates network namespaces and TUN devices)" >&2
  exit 1
fi

if [ "${VELORA_DEMO_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  echo "== building"
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORA_WERROR=ON >/dev/null
  cmake --build build/release -j "$(nproc)" --target testpeer connect_example
fi
peer_bin=build/release/testpeer/testpeer
client_bin=build/release/examples/connect/connect_example

# Names unique to this run, so the demo never touches anything it did not create.
tag=$$
ns_peer="velora-demo-peer-$tag"
ns_client="velora-demo-client-$tag"
veth_peer="vdp$tag"
veth_client="vdc$tag"
peer_addr=10.99.0.1
client_addr=10.99.0.2
port=4443
work=$(mktemp -d /tmp/velora-demo-XXXXXX)
peer_pid=""
client_pid=""

cleanup() {
  trap - EXIT INT TERM
  set +e
  if [ -n "$client_pid" ] && kill -0 "$client_pid" 2>/dev/null; then
    kill -INT "$client_pid"; wait "$client_pid"
  fi
  if [ -n "$peer_pid" ] && kill -0 "$peer_pid" 2>/dev/null; then
    kill -TERM "$peer_pid"; wait "$peer_pid"
  fi
  ip netns del "$ns_client" 2>/dev/null
  ip netns del "$ns_peer" 2>/dev/null
  rm -rf "$work"
  echo "== cleaned up (namespaces, devices, processes and files of this run are gone)"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until FILE contains TEXT (at most SECONDS), or fails showing the file.
wait_for_line() {
  local file=$1 text=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    grep -q "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo.sh: timed out waiting for \"$text\" in $file:" >&2
  cat "$file" >&2
  return 1
}

echo "== namespaces $ns_peer and $ns_client joined by a veth pair"
ip netns add "$ns_peer"
ip netns add "$ns_client"
ip link add "$veth_peer" type veth peer name "$veth_client"
ip link set "$veth_peer" netns "$ns_peer"
ip link set "$veth_client" netns "$ns_client"
ip -n "$ns_peer" addr add "$peer_addr/24" dev "$veth_peer"
ip -n "$ns_client" addr add "$client_addr/24" dev "$veth_client"
for ns in "$ns_peer" "$ns_client"; do ip -n "$ns" link set lo up; done
ip -n "$ns_peer" link set "$veth_peer" up
ip -n "$ns_client" link set "$veth_client" up

# A fresh password for this run; files that hold it are readable by root only.
umask 077
password=$(openssl rand -hex 12)
printf '%s\n' "$password" > "$work/password"
cat > "$work/client.yaml" <<YAML
server_host: "$peer_addr"
server_port: $port
username: "demo"
password: "$password"
verify_cert: true
ca_cert_file: "$work/server.pem"
tun_interface: "vdemo0"
mtu: 1400
userspace_routing: true
log_level: "info"
log_file: "$work/client-log.txt"
YAML

echo "== starting the test peer in $ns_peer"
ip netns exec "$ns_peer" "$peer_bin" --listen "$peer_addr" --port "$port" --make-cert \
  --cert "$work/server.pem" --key "$work/server.key" --user demo --password-file "$work/password" \
  --tun vpeer0 --mtu 1400 > "$work/peer.log" 2>&1 &
peer_pid=$!
wait_for_line "$work/peer.log" "listening on" 10
cat "$work/peer.log"

echo "== connecting from $ns_client"
ip netns exec "$ns_client" "$client_bin" "$work/client.yaml" > "$work/client.log" 2>&1 &
client_pid=$!
wait_for_line "$work/client.log" "tunnel up" 30
grep "tunnel up" "$work/client.log"

echo "== the client's adapter"
ip -n "$ns_client" -4 addr show dev vdemo0
echo "== ping through the tunnel"
ip netns exec "$ns_client" ping -c 3 -i 0.3 10.0.0.1
echo "== transfer through the tunnel (20 MB)"
ip netns exec "$ns_peer" iperf3 -s -1 -B 10.0.0.1 > "$work/iperf-server.log" 2>&1 &
iperf_pid=$!
wait_for_line "$work/iperf-server.log" "Server listening" 10
ip netns exec "$ns_client" iperf3 -c 10.0.0.1 -n 20M -f m | tail -n 4
wait "$iperf_pid" || true

echo "== disconnecting"
kill -INT "$client_pid"
wait "$client_pid" || true
client_pid=""
tail -n 1 "$work/client.log"
if ip -n "$ns_client" link show dev vdemo0 >/dev/null 2>&1; then
  echo "demo.sh: the adapter is still there after the disconnect" >&2
  exit 1
fi
echo "== tunnel down, adapter removed"
