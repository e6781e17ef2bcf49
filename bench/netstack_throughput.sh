#!/usr/bin/env bash
# Throughput and CPU per gigabyte of bulk TCP transfers from the kernel into the
# user-space stack (through a TUN device and the test harness), beside the same transfer
# between two kernels over a veth pair, for one and for ten parallel flows, and their
# ratio, and the client's retransmitted segments. Needs root (it creates network namespaces of its own). MIB sets the size per
# flow (default 256); BUILD the build folder (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/release}
mib=${MIB:-256}
tool="$build/ternwick/netstack/netstack_throughput"
if [ ! -x "$tool" ]; then
  cmake --build "$build" --target netstack_throughput >/dev/null
fi
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
printf '%-6s %-6s %12s %14s %10s\n' flows mode "MB/s" "CPU s/GB" "retrans"
for flows in 1 10; do
  per=$(( mib / flows > 16 ? mib / flows : 16 ))
  s=$("$tool" stack "$flows" "$per")
  v=$("$tool" veth "$flows" "$per")
  printf '%-6s %-6s %12s %14s %10s\n' "$flows" stack "$(field MBps "$s")" "$(field cpu_s_per_GB "$s")" \
    "$(field client_retransmits "$s")"
  printf '%-6s %-6s %12s %14s %10s\n' "$flows" veth "$(field MBps "$v")" "$(field cpu_s_per_GB "$v")" \
    "$(field client_retransmits "$v")"
  awk -v sr="$(field MBps "$s")" -v vr="$(field MBps "$v")" -v sc="$(field cpu_s_per_GB "$s")" \
      -v vc="$(field cpu_s_per_GB "$v")" -v f="$flows" \
      'BEGIN { printf "%-6s ratio  throughput stack/veth %.3f   CPU per GB stack/veth %.2f\n", f, sr / vr, sc / vc }'
done
