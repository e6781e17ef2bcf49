#!/usr/bin/env bash
# Throughput of one bulk TCP transfer from a kernel client through the packet gateway to
# an iperf3 server in a target namespace, beside the same transfer kernel to kernel over
# a veth pair, and the CPU the gateway process spends per gigabyte; then the same with ten
# parallel flows sharing the transfer. Needs root (it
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
g10=$("$tool" gateway "$mib" 10)
v10=$("$tool" veth "$mib" 10)
printf '%-10s %12s %14s\n' mode "MB/s" "CPU s/GB"
printf '%-10s %12s %14s\n' gateway "$(field MBps "$g")" "$(field cpu_s_per_GB "$g")"
printf '%-10s %12s %14s\n' veth "$(field MBps "$v")" "-"
printf '%-10s %12s %14s\n' gateway-10 "$(field MBps "$g10")" "$(field cpu_s_per_GB "$g10")"
printf '%-10s %12s %14s\n' veth-10 "$(field MBps "$v10")" "-"
ratio() {
  awk -v label="$1" -v gr="$(field MBps "$2")" -v vr="$(field MBps "$3")" -v gc="$(field cpu_s_per_GB "$2")" \
      'BEGIN { printf "%s gateway/kernel ratio=%.3f cpu_s_per_GB=%s\n", label, gr / vr, gc }'
}
ratio "one flow:" "$g" "$v"
ratio "ten flows:" "$g10" "$v10"
