#!/usr/bin/env bash
# Configures the thread sanitizer's tree, build/tsan, and builds the targets named as
# arguments: clang and one unit per target, as in the sanitizer tree (the cheaper build
# for this code). Without optimisation: it halves this tree's compile time, and its few
# threaded tests still run in seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" >/dev/null
cmake --build build/tsan -j "$(nproc)" --target "$@"
