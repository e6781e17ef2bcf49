# Sourced by the lab scripts (scripts/tunnel-lab.sh, scripts/full-tunnel-lab.sh, scripts/lab.sh): what
# every lab needs, whatever its namespaces.

# Ends process PID with SIGNAL when it still runs, and waits for it.
lab_end_process() {
  local pid=$1 signal=$2
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "-$signal" "$pid"; wait "$pid"
  fi
}

# Waits until FILE contains TEXT (at most SECONDS), or fails showing the file.
lab_wait_for_line() {
  local file=$1 text=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    grep -q "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for \"$text\" in $file:" >&2
  cat "$file" >&2
  return 1
}

# Waits until COMMAND (a string run by bash) succeeds, at most SECONDS.
lab_wait_until() {
  local command=$1 deadline=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$deadline" ]; do
    bash -c "$command" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "timed out waiting for: $command" >&2
  return 1
}

# Deletes the network namespaces NS... and their resolver folders (/etc/netns/NS).
lab_remove_namespaces() {
  local ns
  for ns in "$@"; do
    ip netns del "$ns" 2>/dev/null || true  # absent: nothing to remove
    rm -rf "/etc/netns/$ns"
  done
}

# Adds the network namespaces NS..., each with its loopback up. The names carry this
# shell's process number, so one that exists already was left by a run that was killed
# before its clean-up and whose number this run now has: it goes first.
lab_add_namespaces() {
  local ns
  for ns in "$@"; do
    lab_remove_namespaces "$ns"
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
}

# Joins namespaces NS_A and NS_B with a veth pair: end DEV_A with address ADDR_A (with
# its prefix length) in NS_A, end DEV_B with ADDR_B in NS_B, both up.
lab_link() {
  local ns_a=$1 dev_a=$2 addr_a=$3 ns_b=$4 dev_b=$5 addr_b=$6
  ip link add "$dev_a" netns "$ns_a" type veth peer name "$dev_b" netns "$ns_b"
  ip -n "$ns_a" addr add "$addr_a" dev "$dev_a"
  ip -n "$ns_b" addr add "$addr_b" dev "$dev_b"
  ip -n "$ns_a" link set "$dev_a" up
  ip -n "$ns_b" link set "$dev_b" up
}
