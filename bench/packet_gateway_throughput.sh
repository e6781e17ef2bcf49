#!/usr/bin/env bash
# Throughput of one bulk TCP transfer from a kernel client through the packet gateway to
# an iperf3 server in a target namespace, beside the same transfer kernel to kernel over
# a veth pair, and the CPU the gateway process spends per gigabyte. Needs root (it
# creates network namespaces of its own). MIB sets the transfer size (default 256); BUILD
# the build folder (default build/release). Fails when a transfer is incomplete.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/release}
mib=${MIB:-256}
tool="$build/ternwick/packetgateway/packet_gateway_throughput"
if [ ! -x "$tool" ]; then
  cmake --build "$build" --target packet_gateway_throughput >/dev/null
fi
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
g=$("$tool" gateway "$mib")
v=$("$tool" veth "$mib")
printf '%-8s %12s %14s\n' mode "MB/s" "CPU s/GB"
printf '%-8s %12s %14s\n' gateway "$(field MBps "$g")" "$(field cpu_s_per_GB "$g")"
printf '%-8s %12s %14s\n' veth "$(field MBps "$v")" "-"
awk -v gr="$(field MBps "$g")" -v vr="$(field MBps "$v")" -v gc="$(field cpu_s_per_GB "$g")" \
    'BEGIN { printf "gateway/kernel ratio=%.3f cpu_s_per_GB=%s\n", gr / vr, gc }'
