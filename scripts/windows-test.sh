#!/usr/bin/env bash
# The Windows leg of the test command: builds the tree for Windows in build/windows
# (scripts/windows-build.sh) and runs the Windows test programs and corvel.exe under Wine.
# Test cases that need a Windows facility Wine lacks are listed in
# scripts/wine-skips.txt; they are skipped with their reason printed.
#   VELORA_MINGW_CACHE   folder of the cached library prefixes (see build-windows-deps.sh)
#   VELORA_WINDOWS_BUILT=1  build/windows is built already: run it as it is
set -euo pipefail
cd "$(dirname "$0")/.."
# The programs' windows (session end, tray, second launch) run in their tests: the whole
# leg runs in a virtual X server of its own, which Wine draws on.
if [ -z "${VELORA_WINDOWS_XVFB:-}" ] && command -v xvfb-run >/dev/null; then
  VELORA_WINDOWS_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
fi
jobs=$(nproc)
# The test command builds it beforehand, beside its release tests.
[ "${VELORA_WINDOWS_BUILT:-0}" = 1 ] || bash scripts/windows-build.sh
mapfile -t windows_tests < <(grep -v '^#' scripts/windows-test-programs.txt | tr -s ' ' '\n' | grep .)
# Each leg counts its own runs: the programs add to the counts files they find.
find build/windows -name '*.gcda' -not -path '*/wine/*' -delete

# Wine hands the Unix environment to Windows programs, and OpenSSL there reads
# SSL_CERT_FILE and SSL_CERT_DIR as Windows paths, which Wine maps back to the host's
# files: every TLS context would load the host's whole root bundle (about 0.8 s each under
# Wine; the DNS tests make dozens). A Windows machine has neither variable.
unset SSL_CERT_FILE SSL_CERT_DIR

# A private, headless Wine: its own prefix in the build folder, no debug chatter, no
# Mono or Gecko install prompts, and one wine server kept for all the programs.
# Wine keeps no access lists on files: it makes them from the Unix mode, which the wine
# server gives new files and folders from its umask. A private umask gives them the
# private list they inherit from the user's own folders on Windows (state folders
# refuse shared ones), and the Wine user's temporary folder is made private likewise.
umask 077
export WINEPREFIX="$PWD/build/windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=${WINE:-wine}
mkdir -p "$WINEPREFIX"
wineserver -p 60 2>/dev/null || true  # one may still run from an earlier leg
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
"$wine" wineboot -i >/dev/null 2>&1 || true
chmod 700 "$WINEPREFIX"/drive_c/users/*/Temp 2>/dev/null || true

status=0
echo "-- corvel.exe under Wine"
corvel=build/windows/desktop/cli/corvel.exe
if [ -f "$corvel" ]; then
  version=$("$wine" "$corvel" version 2>&1 | tr -d '\r')
  echo "$version"
  grep -Eq "Corvel v[0-9]+\.[0-9]+\.[0-9]+" <<<"$version" || { echo "corvel.exe version: no version"; status=1; }
  help=$("$wine" "$corvel" --help 2>&1 | tr -d '\r')
  grep -q "^Usage:" <<<"$help" || { echo "corvel.exe --help: no usage text"; echo "$help"; status=1; }
else
  echo "corvel.exe was not built"
  status=1
fi

# The desktop program links and starts; its WebView2 window cannot run under Wine.
corveldesk=build/windows/desktop/shell/corveldesk.exe
if [ -f "$corveldesk" ]; then
  version=$("$wine" "$corveldesk" --version 2>&1 | tr -d '\r')
  echo "corveldesk.exe: $version"
  grep -Eq "v[0-9]+\.[0-9]+\.[0-9]+" <<<"$version" || { echo "corveldesk.exe --version: no version"; status=1; }
else
  echo "corveldesk.exe was not built"
  status=1
fi

# Both programs carry their icons (resource types 3 and 0xe, the icon group) and their
# manifest (0x18): the first level of the resource directory lists the types.
for exe in "$corvel" "$corveldesk"; do
  [ -f "$exe" ] || continue
  types=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n '/The .rsrc Resource Directory section/,$p' |
    grep -E '^[0-9a-f]+   Entry: ID: 0x[0-9a-f]+' | sed -E 's/.*ID: 0x0*([0-9a-f]+),.*/\1/' | sort -u | tr '\n' ' ' || true)
  for type in 3 e 18; do
    grep -qw "$type" <<<"$types" || { echo "$exe: no resource of type 0x$type (types: $types)"; status=1; }
  done
done

# The skip list: "<program> <gtest pattern> <reason>" per line.
grep -v '^#' scripts/wine-skips.txt | awk 'NF { r = $3; for (i = 4; i <= NF; i++) r = r " " $i;
  print "skipped under Wine: " $1 " " $2 ": " r }'

mapfile -t programs < <(for t in "${windows_tests[@]}"; do find build/windows -name "$t.exe" -not -path '*/wine/*'; done)
echo "-- ${#programs[@]} Windows test programs under Wine"
# Programs whose cases take long under Wine (loopback TLS sessions, reconnect waits) run
# in this many parallel parts (GoogleTest's sharding); the others run whole.
declare -A parts=([tunnel_test]=4)
mkdir -p build/windows/test-logs
rm -f build/windows/test-logs/*.log
run_one() {
  local exe=$1 index=$2 total=$3 name label filter log
  name=$(basename "$exe" .exe)
  label=$name
  log="build/windows/test-logs/$name.log"
  if [ "$total" -gt 1 ]; then
    label="$name (part $((index + 1))/$total)"
    log="build/windows/test-logs/$name.$((index + 1)).log"
  fi
  filter=$(awk -v p="$name" '$1 == p { printf "%s%s", sep, $2; sep = ":" }' scripts/wine-skips.txt)
  if GTEST_TOTAL_SHARDS=$total GTEST_SHARD_INDEX=$index timeout 900 "$WINE" "$exe" \
      ${filter:+--gtest_filter=-$filter} >"$log" 2>&1; then
    echo "passed: $label ($(grep -Eo '[0-9]+ tests? from [0-9]+ test suites? ran' "$log" | head -1))"
  else
    echo "FAILED: $label ($log)"
    grep -E '^\[  FAILED  \]|Failure' "$log" | head -40
    return 1
  fi
}
export -f run_one
export WINE=$wine
for exe in "${programs[@]}"; do
  total=${parts[$(basename "$exe" .exe)]:-1}
  for ((i = 0; i < total; i++)); do echo "$exe $i $total"; done
done | xargs -r -P "$jobs" -L1 bash -c 'run_one "$1" "$2" "$3"' _ || status=1

python3 scripts/windows-coverage.py build/windows || status=1

if [ $status -ne 0 ]; then
  echo "windows leg FAILED"
  exit 1
fi
echo "windows leg passed"
