#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one briefly.
# FUZZ_SECONDS sets the time per target (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-10}
build=build/fuzz
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVELORA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" --target fuzzers
mapfile -t targets < <(find "$build" -maxdepth 6 -type f -name '*_fuzz' -perm -u+x | sort)
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus_seed="fuzz/corpus/$name"
  work=$(mktemp -d)
  args=("$work")
  [ -d "$corpus_seed" ] && args+=("$corpus_seed")
  echo "fuzz: $name for ${seconds}s"
  if ! "$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=0 "${args[@]}" >"$work.log" 2>&1; then
    tail -50 "$work.log"
    echo "fuzz: $name FAILED"
    rm -rf "$work" "$work.log"
    exit 1
  fi
  rm -rf "$work" "$work.log"
done
echo "fuzz: ${#targets[@]} targets ran clean"
