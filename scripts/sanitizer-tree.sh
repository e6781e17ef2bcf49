#!/usr/bin/env bash
# Configures the one sanitizer tree, build/asan: clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, the test programs and the libFuzzer targets side by side,
# so a cold machine compiles the sanitized code once for both. -O1, as the sanitizers
# advise for test speed; line tables name every frame of a report. Each target compiles
# as one unit (unity build): the headers are parsed once per target instead of once per
# file, which takes about 40 % off a cold build. Being clang, this tree (like the thread
# sanitizer leg's) also checks the lock annotations: -Wthread-safety, as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVELORA_SANITIZE=ON -DVELORA_FUZZ=ON -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" >/dev/null
echo build/asan
