#!/usr/bin/env bash
# Builds the Windows programs in build/windows with mingw-w64: cross-builds the third-party
# libraries once (scripts/build-windows-deps.sh, cached outside the clone), then corvel,
# corveldesk and the test programs of scripts/windows-test-programs.txt, and checks that
# the *_win.cc files this build does not compile on its own compile too.
# scripts/windows-test.sh runs the programs under Wine.
#   VELORA_MINGW_CACHE  folder of the cached library prefixes (see build-windows-deps.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
prefix=$(realpath "$(bash scripts/build-windows-deps.sh | tail -1)")
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

# -O1 without debug information and one unit per target (unity build): the cross build
# is compile-bound and the Wine runs need no speed; asserts stay on. The Windows forms
# (*_win.cc) are built apart with gcov counters: the Wine leg ends with how many of their
# functions ran (scripts/windows-coverage.py).
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-toolchain.cmake \
  -DVELORA_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
  -DCMAKE_C_FLAGS_RELEASE=-O1 -DVELORA_WERROR=ON -DVELORA_WINDOWS_COVERAGE=ON >/dev/null
mapfile -t windows_tests < <(grep -v '^#' scripts/windows-test-programs.txt | tr -s ' ' '\n' | grep .)
cmake --build build/windows -j "$jobs" --target corvel corveldesk "${windows_tests[@]}"
# The build above compiled each *_win.cc it holds on its own (for the coverage counts)
# with warnings as errors; the compile check takes the ones it did not.
mapfile -t compiled_alone < <(ninja -C build/windows -t commands corvel corveldesk "${windows_tests[@]}" |
  grep -o -- "-c $PWD/[^ ]*_win\.cc" | sed "s#^-c $PWD/##")
bash scripts/check-windows-build.sh --except "${compiled_alone[@]}"
