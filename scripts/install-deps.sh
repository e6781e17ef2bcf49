#!/usr/bin/env bash
# Installs every Debian package that building and testing need. Idempotent: when all
# packages are present it only asks dpkg and returns within a second.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git
  # libraries
  libssl-dev libyaml-cpp-dev nlohmann-json3-dev libcli11-dev libcurl4-openssl-dev
  libre2-dev libmnl-dev libloc-dev libloc-database libnftables-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing (libFuzzer comes with clang's runtime)
  clang libclang-rt-14-dev
  # Windows compile check
  g++-mingw-w64-x86-64-posix
  # network tests and tools used by tests and benchmarks
  iproute2 nftables iputils-ping procps psmisc openssl iperf3 python3 ca-certificates
  sstp-client unbound bind9-dnsutils dnsperf
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
