#!/usr/bin/env bash
# Crash trials of the full tunnel in the lab of scripts/full-tunnel-lab.sh (as root, with
# the programs of VELORA_BUILD_DIR already built).
#
#   scripts/crash-trials.sh N             N random trials: corvel is started and killed
#                                         with SIGKILL at a random moment 0-3 s after its
#                                         start (dial, PPP, network set-up, connected); one
#                                         trial in four asks it to disconnect (SIGINT) at
#                                         that moment and kills it 0-300 ms into its
#                                         teardown instead
#   scripts/crash-trials.sh --kill-points every route-journal write of a connection's
#                                         set-up in turn: corvel is killed right before
#                                         the rename that commits it
#
# After each kill a new start must connect; it is then disconnected cleanly, and the
# client's routes in every table, its resolver file, its nftables ruleset and the state
# folder must equal what they were before the trial. A start that does not connect is
# "blocked"; a difference is a "leftover". Each failed trial keeps its logs and the
# difference under the run's folder, which is printed and kept (VELORA_TRIALS_KEEP=1
# keeps it always). The last line is "trials=<n> leftovers=<n> blocked=<n>"; the exit
# status is non-zero when either count is.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/full-tunnel-lab.sh

usage() {
  echo "usage: $0 N | --kill-points" >&2
  exit 2
}

mode=random
trials=0
case "${1:-}" in
  --kill-points) mode=kill-points ;;
  '' | *[!0-9]*) usage ;;
  *) trials=$1 ;;
esac

state_dir() { echo "$ft_work/programdata/Corvel"; }
journal_file() { echo "$(state_dir)/windows-owned-routes-v1.json"; }

# Everything a trial must give back: routes of every table, resolver file, the client
# namespace's nftables ruleset, and the names, sizes and modes of the state folder.
trial_state() {
  ft_client_state
  echo "-- nft list ruleset"
  ip netns exec "$ft_ns_client" nft list ruleset
  echo "-- state folder"
  if [ -d "$(state_dir)" ]; then
    (cd "$(state_dir)" && find . -mindepth 1 -printf '%p %s %m\n' | LC_ALL=C sort)
  fi
}

# Starts corvel in the client namespace with output to FILE; PREFIX (an array name) is
# put before it (strace for the kill points).
start_client() {
  local log=$1
  shift
  local client_bin
  client_bin=$(realpath "$ft_client_bin")
  ft_client_log=$log
  (cd "$ft_work" && exec "$@" ip netns exec "$ft_ns_client" env ProgramData="$ft_work/programdata" \
    "$client_bin" connect -c "$ft_work/client.yaml") > "$log" 2>&1 &
  ft_client_pid=$!
}

# The phase a killed client had reached, from its log.
phase_of() {
  local log=$1
  if grep -q "Disconnecting\|disconnect requested\|Received signal\|Shutting down" "$log"; then echo teardown
  elif grep -q "VPN connection fully established" "$log"; then echo connected
  elif grep -q "Configuring VPN network" "$log"; then echo setup
  elif grep -q "PPP\|LCP" "$log"; then echo ppp
  else echo dial
  fi
}

leftovers=0
blocked=0
done_trials=0
declare -A phases=()

# A new start after the kill, a clean disconnect, and the comparison, with the result in
# trial_outcome. NAME labels the trial's files.
restart_and_compare() {
  local name=$1 outcome=ok
  if ! ft_connect "$name-restart.log" 2> "$ft_work/$name-connect.err"; then
    outcome=blocked
    blocked=$((blocked + 1))
    lab_end_process "$ft_client_pid" INT || true
    ft_client_pid=""
    # Give the next trial a clean start; the count above already holds the failure.
    ip netns exec "$ft_ns_client" env ProgramData="$ft_work/programdata" "$(realpath "$ft_client_bin")" \
      repair-network --remove-unproven-routes > "$ft_work/$name-repair.log" 2>&1 || true
  else
    ft_settle >/dev/null 2>&1 || true
    if ! ft_disconnect; then
      echo "trial $name: corvel ended non-zero after SIGINT" >> "$ft_work/$name-connect.err"
    fi
  fi
  trial_state > "$ft_work/$name-after.txt"
  if ! diff -u "$ft_work/before-trials.txt" "$ft_work/$name-after.txt" > "$ft_work/$name.diff"; then
    [ "$outcome" = ok ] && leftovers=$((leftovers + 1))
    outcome="${outcome}+leftover"
    # Put the lab back as it was so one failure does not spoil the next trials.
    ip -n "$ft_ns_client" -4 route flush proto 233 table all 2>/dev/null || true
    rm -f "$(state_dir)"/.recovery-* "$(state_dir)"/*.tmp-* 2>/dev/null || true
  fi
  if [ "$outcome" = ok ]; then
    rm -f "$ft_work/$name"-* "$ft_work/$name.diff"
  else
    keep=1
  fi
  trial_outcome=$outcome
}

keep=${VELORA_TRIALS_KEEP:-0}
finish() {
  if [ "$keep" = 1 ] && [ -n "$ft_work" ]; then
    local saved
    saved=$(mktemp -d /tmp/velora-crash-trials-XXXXXX)
    cp -a "$ft_work"/. "$saved"/
    rm -f "$saved/password" "$saved/client.yaml" "$saved"/*.key
    echo "== the trials' logs and differences are kept in $saved"
  fi
  ft_down
}

ft_up
trap finish EXIT
ft_settle
# One clean session first, so the state folder exists as every later start finds it.
ft_connect warmup.log
ft_disconnect || ft_fail "the warm-up session ended non-zero"
rm -f "$ft_work/warmup.log"
trial_state > "$ft_work/before-trials.txt"

if [ "$mode" = random ]; then
  for i in $(seq "$trials"); do
    delay_ms=$((RANDOM % 3001))
    start_client "$ft_work/t$i-killed.log"
    if [ $((RANDOM % 4)) -eq 0 ]; then
      how="SIGINT at ${delay_ms} ms, then SIGKILL"
      sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
      kill -INT "$ft_client_pid" 2>/dev/null || true
      teardown_ms=$((RANDOM % 301))
      sleep "$(printf '0.%03d' "$teardown_ms")"
      how="$how after $teardown_ms ms"
    else
      how="SIGKILL at ${delay_ms} ms"
      sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
    fi
    if kill -0 "$ft_client_pid" 2>/dev/null; then
      ft_kill_client
      phase=$(phase_of "$ft_work/t$i-killed.log")
    else
      wait "$ft_client_pid" 2>/dev/null || true
      ft_client_pid=""
      phase=ended
    fi
    phases[$phase]=$((${phases[$phase]:-0} + 1))
    restart_and_compare "t$i" > "$ft_work/restart.out" 2>&1
    done_trials=$((done_trials + 1))
    echo "trial $i: $how, phase $phase: $trial_outcome"
  done
else
  # Count the journal's renames in one connection's set-up, then kill before each.
  strace_log="$ft_work/renames.txt"
  start_client "$ft_work/count.log" strace -f -qq -o "$strace_log" -e trace=rename,renameat,renameat2 \
    -P "$(journal_file)"
  ft_wait_until "grep -q 'VPN connection fully established' '$ft_work/count.log'" 60 ||
    ft_fail "the counting session did not connect"
  writes=$(grep -c "windows-owned-routes-v1.json" "$strace_log" || true)
  # SIGINT goes to corvel itself (strace's child), not to strace.
  kill -INT "$(pgrep -P "$ft_client_pid")"
  wait "$ft_client_pid" || true
  ft_client_pid=""
  [ "$writes" -gt 0 ] || ft_fail "no route-journal write seen in the set-up"
  echo "== the set-up writes the route journal $writes times"
  trial_state > "$ft_work/before-trials.txt"
  for n in $(seq "$writes"); do
    start_client "$ft_work/k$n-killed.log" strace -f -qq -o /dev/null -e trace=rename,renameat,renameat2 \
      -P "$(journal_file)" -e "inject=rename,renameat,renameat2:signal=KILL:when=$n"
    wait "$ft_client_pid" 2>/dev/null || true
    ft_client_pid=""
    phases[kill-point]=$((${phases[kill-point]:-0} + 1))
    restart_and_compare "k$n" > "$ft_work/restart.out" 2>&1
    done_trials=$((done_trials + 1))
    echo "kill point $n (before journal write $n): $trial_outcome"
  done
fi

summary=""
for p in "${!phases[@]}"; do summary="$summary $p=${phases[$p]}"; done
echo "== phases at the kill:$summary"
[ $((leftovers + blocked)) -eq 0 ] || keep=1
echo "trials=$done_trials leftovers=$leftovers blocked=$blocked"
[ $((leftovers + blocked)) -eq 0 ]
