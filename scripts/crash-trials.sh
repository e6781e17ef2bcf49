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
#                                         set-up in turn (pending and commit of each
#                                         batch): corvel is killed right before the rename
#                                         that puts it in place (needs strace and python3;
#                                         VELORA_KILL_POINTS="3 4" runs only those)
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

# The watcher of the kill points: waits (at most 60 s) until the N-th temporary file of
# the route journal (a ".recovery-*" file naming "policy_store", or one named after the
# journal as older builds name it) is closed after writing
# in FOLDER, then ends with status 0; prints "watching" once it watches.
write_journal_watcher() {
  cat > "$ft_work/journal-watcher.py" <<'PY'
import ctypes, os, select, struct, sys
folder, wanted = sys.argv[1], int(sys.argv[2])
libc = ctypes.CDLL(None, use_errno=True)
IN_CLOSE_WRITE, IN_CREATE = 0x8, 0x100
fd = libc.inotify_init1(os.O_CLOEXEC)
if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_CLOSE_WRITE | IN_CREATE) < 0:
    sys.exit(2)
print("watching", flush=True)
# A temporary file is opened as soon as it appears: its content stays readable through
# that descriptor even when the watcher is slow and the rename has already happened.
opened = {}
seen = 0
while True:
    ready, _, _ = select.select([fd], [], [], 60)
    if not ready:
        sys.exit(1)
    data = os.read(fd, 65536)
    at = 0
    while at < len(data):
        _, mask, _, length = struct.unpack_from("iIII", data, at)
        name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
        at += 16 + length
        # Builds before the ".recovery-" prefix named it after the journal.
        if not name.startswith((".recovery-", "windows-owned-routes-v1.json.tmp-")):
            continue
        try:
            if name not in opened:
                opened[name] = os.open(os.path.join(folder, name), os.O_RDONLY)
        except OSError:
            continue
        if not mask & IN_CLOSE_WRITE:
            continue
        held = opened.pop(name)
        content = os.pread(held, 1 << 20, 0)
        os.close(held)
        if b'"policy_store"' not in content:
            continue
        seen += 1
        print("journal write", seen, name, flush=True)
        if seen == wanted:
            sys.exit(0)
PY
}

leftovers=0
blocked=0
missed=0  # kill points the set-up never reached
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
  # Count the route journal's writes in one connection's set-up.
  start_client "$ft_work/count.log" strace -f -qq -o "$ft_work/renames.txt" -e trace=rename,renameat,renameat2
  ft_wait_until "grep -q 'VPN connection fully established' '$ft_work/count.log'" 60 ||
    ft_fail "the counting session did not connect"
  writes=$(grep -c "windows-owned-routes-v1.json" "$ft_work/renames.txt" || true)
  # SIGINT goes to corvel itself (strace's child), not to strace.
  kill -INT "$(pgrep -P "$ft_client_pid")"
  wait "$ft_client_pid" || true
  ft_client_pid=""
  [ "$writes" -gt 0 ] || ft_fail "no route-journal write seen in the set-up"
  echo "== the set-up writes the route journal $writes times"
  write_journal_watcher
  trial_state > "$ft_work/before-trials.txt"
  for n in ${VELORA_KILL_POINTS:-$(seq "$writes")}; do
    # Every rename waits 1 s before it runs; the watcher reports the n-th finished
    # temporary file of the route journal, so the kill lands right before its rename:
    # before a pending write (nothing added yet) or before a commit (routes added, the
    # journal still saying "pending"). A watcher starved for that second on a busy
    # machine misses the point; it is tried again, at most three times.
    point="not reached"
    for attempt in 1 2 3; do
      python3 "$ft_work/journal-watcher.py" "$(state_dir)" "$n" > "$ft_work/watcher.out" &
      watcher=$!
      ft_wait_until "[ -s '$ft_work/watcher.out' ]" 30 || ft_fail "the journal watcher did not start"
      start_client "$ft_work/k$n-killed.log" strace -f -qq -o /dev/null -e trace=rename,renameat,renameat2 \
        -e inject=rename,renameat,renameat2:delay_enter=1000000
      if wait "$watcher"; then
        kill -KILL "$(pgrep -P "$ft_client_pid")" 2>/dev/null || true
        point="before journal write $n"
      else
        kill -INT "$(pgrep -P "$ft_client_pid")" 2>/dev/null || true
        echo "kill point $n: attempt $attempt missed it ($(grep -c "journal write" "$ft_work/watcher.out") writes seen)"
      fi
      wait "$ft_client_pid" 2>/dev/null || true
      ft_client_pid=""
      [ "$point" = "not reached" ] || break
      # The missed attempt ended with a clean disconnect; the lab is as before.
    done
    phases[kill-point]=$((${phases[kill-point]:-0} + 1))
    restart_and_compare "k$n" > "$ft_work/restart.out" 2>&1
    done_trials=$((done_trials + 1))
    echo "kill point $n ($point): $trial_outcome"
    [ "$point" != "not reached" ] || missed=$((missed + 1))
  done
fi

summary=""
for p in "${!phases[@]}"; do summary="$summary $p=${phases[$p]}"; done
echo "== phases at the kill:$summary"
[ $((leftovers + blocked + missed)) -eq 0 ] || keep=1
[ "$missed" -eq 0 ] || echo "== $missed kill points were never reached"
echo "trials=$done_trials leftovers=$leftovers blocked=$blocked"
[ $((leftovers + blocked + missed)) -eq 0 ]
