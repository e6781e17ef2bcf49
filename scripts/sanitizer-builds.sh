#!/usr/bin/env bash
# Builds both sanitizer trees: build/asan whole (its test programs and the fuzzers; see
# sanitizer-tree.sh) and, in build/tsan, the thread sanitizer targets named as arguments.
# The test command runs this at idle priority beside its earlier legs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
bash scripts/sanitizer-tree.sh >/dev/null
cmake --build build/asan -j "$jobs"
# clang and one unit per target, as in the sanitizer tree: the cheaper build for this code.
CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" >/dev/null
cmake --build build/tsan -j "$jobs" --target "$@"
