#!/usr/bin/env bash
# Compiles every Windows source (*_win.cc) with the mingw-w64 cross compiler, on its own
# and fast (no cross-built library needed): Windows files use the Win32 API, the standard
# library, portable headers, OpenSSL and nlohmann-json only. The Windows build that links and runs them under
# Wine is scripts/windows-test.sh; it compiles most of them on its own and names those
# after --except (paths from the top of the clone): then only the others are checked.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
[ "${1:-}" != --except ] || shift
mapfile -t files < <(comm -23 \
  <( { git ls-files '*_win.cc'; git ls-files --others --exclude-standard '*_win.cc'; } | sort -u) \
  <(printf '%s\n' "$@" | sort -u))
if [ ${#files[@]} -eq 0 ]; then echo "windows check: no files"; exit 0; fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# OpenSSL declares the same API on both platforms, so the Linux package's headers serve
# here; only they are linked into the include folder, the other Linux headers stay out.
mkdir -p "$out/include/openssl"
ln -s /usr/include/openssl/*.h "/usr/include/$(gcc -print-multiarch)"/openssl/*.h "$out/include/openssl/"
# nlohmann-json is header-only and the same on both platforms.
ln -s /usr/include/nlohmann "$out/include/nlohmann"
export VELORA_CHECK_INCLUDE="$out/include"
status=0
run_one() {
  local f=$1
  "$CXX" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I. -isystem "$VELORA_CHECK_INCLUDE" \
    -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0A00 "$f"
}
export -f run_one
export CXX
if ! printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$1" || { echo "windows check FAILED: $1"; exit 255; }' _ {}; then
  status=1
fi
if [ $status -eq 0 ]; then echo "windows check: ${#files[@]} files compile with mingw-w64"; fi
exit $status
