#!/usr/bin/env bash
# Times applying and removing owned routes through the journal and the rtnetlink
# backend, beside `ip -batch` adding and deleting the same routes, inside a network
# namespace made for the run (removed on exit). Needs root.
# COUNT sets the number of routes (default 1000); BUILD the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${COUNT:-1000}
build=${BUILD:-build/release}
if [ "$(id -u)" != 0 ]; then echo "route_journal bench: needs root"; exit 1; fi
cmake --build "$build" --target route_journal_bench_tool >/dev/null
tool=$(find "$build" -type f -name route_journal_bench_tool -perm -u+x | head -1)
ns="vbench-$$"
work=$(mktemp -d)
trap 'ip netns del "$ns" 2>/dev/null || true; rm -rf "$work"' EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add bench0 type veth peer name bench0p
ip -n "$ns" link set bench0p up
ip -n "$ns" link set bench0 up

ip netns exec "$ns" "$tool" bench0 "$count" "$work/windows-owned-routes-v1.json"

for i in $(seq 0 $((count - 1))); do
  echo "route add 10.201.$((i / 250)).$((i % 250 + 1))/32 dev bench0 metric 10"
done >"$work/add.batch"
sed 's/^route add/route del/' "$work/add.batch" >"$work/del.batch"
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
t0=$(now_ms); ip -n "$ns" -batch "$work/add.batch"; t1=$(now_ms)
ip -n "$ns" -batch "$work/del.batch"; t2=$(now_ms)
printf 'ip -batch add   %d routes: %8d ms\n' "$count" $((t1 - t0))
printf 'ip -batch del   %d routes: %8d ms\n' "$count" $((t2 - t1))
