#!/usr/bin/env bash
# The one test command: installs the dependencies, builds everything, runs every test,
# then the sanitizer leg (ASan + UBSan), the mingw-w64 compile check of the Windows
# files and a short run of every fuzzer.
#   VELORA_SKIP_SANITIZE=1  skip the sanitizer leg
#   VELORA_SKIP_FUZZ=1      skip the fuzzers
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
# Let clones in other folders (CI) reuse the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

echo "== release build and tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORA_WERROR=ON >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --timeout 900

echo "== windows compile check"
bash scripts/check-windows-build.sh

if [ "${VELORA_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "== sanitizer build and tests"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELORA_SANITIZE=ON >/dev/null
  cmake --build build/asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan -j "$jobs" --timeout 1800
fi

if [ "${VELORA_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzzers"
  bash scripts/fuzz.sh
fi
echo "all legs passed"
