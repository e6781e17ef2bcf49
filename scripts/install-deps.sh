#!/usr/bin/env bash
# Installs every Debian package that building and testing need. Idempotent: when all
# packages are present it only asks dpkg and returns within a second.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git lld
  # libraries
  libssl-dev libyaml-cpp-dev nlohmann-json3-dev libcli11-dev libcurl4-openssl-dev
  libre2-dev libmnl-dev libloc-dev libloc-database libnftables-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing (libFuzzer comes with clang's runtime)
  clang libclang-rt-14-dev
  # Windows build: cross compiler, source packages of the third-party libraries
  # (scripts/build-windows-deps.sh; RE2's tables come from unicode-data) and Wine
  g++-mingw-w64-x86-64-posix dpkg-dev unicode-data wine wine64
  # network tests and tools used by tests and benchmarks
  iproute2 nftables iputils-ping procps psmisc openssl iperf3 python3 ca-certificates
  sstp-client unbound bind9-dnsutils dnsperf strace iptables
  # desktop program corveldesk (window, web view, tray) and its headless test session
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth dbus
  # the desktop page's tests: node's test runner and headless Chromium (npm below), and a
  # font with Chinese and Japanese glyphs for the page's screenshots
  nodejs chromium fonts-wqy-zenhei
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

# The Windows build cross-compiles the libraries from Debian's source packages, so apt
# needs the deb-src entries of the same archive (added once).
src_list=/etc/apt/sources.list.d/velora-src.sources
if [ ! -f "$src_list" ]; then
  echo "adding deb-src entries: $src_list"
  $SUDO tee "$src_list" >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  $SUDO apt-get update -q
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm drives the page's test tools. Some node builds bring it along (and conflict with
# Debian's package), so it is installed only when the command is missing.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends npm
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

