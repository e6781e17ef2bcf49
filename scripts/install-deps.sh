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
  # a non-English locale, so that tests see the system's tools and libraries speak Japanese
  locales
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
# needs deb-src entries. They are derived from the machine's own configured sources (the
# same URIs, suites and keys, its mirror or proxy included) for this release's suites;
# nothing names an archive host here.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
src_sources=/etc/apt/sources.list.d/velora-src.sources
src_list=/etc/apt/sources.list.d/velora-src.list

# deb822 files: a stanza that is enabled, carries binary packages of this release and has
# no deb-src of its own is copied with "Types: deb-src".
deb822_src() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$src_sources" ] || continue
    awk -v codename="$codename" '
      function flush() {
        if (n && deb && !src && enabled && ours) { for (i = 1; i <= n; i++) print lines[i]; print "" }
        n = 0; deb = 0; src = 0; enabled = 1; ours = 0
      }
      BEGIN { flush() }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        line = $0; key = tolower($1)
        if (key == "types:") {
          for (i = 2; i <= NF; i++) { if ($i == "deb") deb = 1; if ($i == "deb-src") src = 1 }
          line = "Types: deb-src"
        } else if (key == "enabled:" && tolower($2) == "no") {
          enabled = 0
        } else if (key == "suites:") {
          for (i = 2; i <= NF; i++) if (codename != "" && index($i, codename) == 1) ours = 1
        }
        lines[++n] = line
      }
      END { flush() }' "$f"
  done
}

# One-line files: "deb [options] URI suite components" of this release becomes "deb-src …"
# unless that line is there already.
one_line_src() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && [ "$f" != "$src_list" ] || continue
    awk -v codename="$codename" '
      /^[ \t]*deb-src[ \t]/ { line = $0; sub(/^[ \t]*deb-src[ \t]+/, "", line); have[line] = 1 }
      /^[ \t]*deb[ \t]/ {
        line = $0; sub(/^[ \t]*deb[ \t]+/, "", line)
        rest = line
        if (rest ~ /^\[/) { rest = substr(rest, index(rest, "]") + 1); sub(/^[ \t]+/, "", rest) }
        split(rest, w, /[ \t]+/)
        if (codename != "" && index(w[2], codename) == 1) want[++m] = line
      }
      END { for (i = 1; i <= m; i++) if (!(want[i] in have)) print "deb-src " want[i] }' "$f"
  done
}

# Writes a generated apt source file when its content changed (removes it when empty);
# returns 0 when it wrote or removed something.
update_source_file() {
  local path=$1 content=$2
  if [ -z "$(printf '%s' "$content" | tr -d '[:space:]')" ]; then
    [ -f "$path" ] || return 1
    $SUDO rm -f "$path"
    return 0
  fi
  if [ -f "$path" ] && [ "$(cat "$path")" = "$content" ]; then return 1; fi
  echo "deb-src entries from the machine's own sources: $path"
  printf '%s\n' "$content" | $SUDO tee "$path" >/dev/null
}

changed_sources=0
update_source_file "$src_sources" "$(deb822_src)" && changed_sources=1
update_source_file "$src_list" "$(one_line_src)" && changed_sources=1
if [ "$changed_sources" = 1 ]; then $SUDO apt-get update -q; fi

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

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The Japanese locale of the non-English tests, generated once.
if ! locale -a 2>/dev/null | grep -qix 'ja_JP\.utf-\?8'; then
  if ! grep -qx 'ja_JP.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'ja_JP.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  $SUDO locale-gen
fi

