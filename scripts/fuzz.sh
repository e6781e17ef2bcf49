#!/usr/bin/env bash
# Builds the libFuzzer targets in the sanitizer tree (clang, ASan + UBSan) and runs each
# one briefly.
# FUZZ_SECONDS sets the time per target (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-10}
build=$(bash scripts/sanitizer-tree.sh | tail -1)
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
