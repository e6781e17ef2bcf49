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
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
}
