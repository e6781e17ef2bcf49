#!/usr/bin/env bash
# Builds the libFuzzer targets in the sanitizer tree (clang, ASan + UBSan) and runs each
# one briefly, as many at a time as there are cores (each fuzzer is one busy process).
# FUZZ_SECONDS sets the time per target (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
export FUZZ_SECONDS=${FUZZ_SECONDS:-10}
build=$(bash scripts/sanitizer-tree.sh | tail -1)
cmake --build "$build" --target fuzzers
mapfile -t targets < <(find "$build" -maxdepth 6 -type f -name '*_fuzz' -perm -u+x | sort)

# run_one TARGET: one short run from the target's seed corpus; on failure prints the
# end of its log in one piece, so parallel runs do not interleave their reports.
run_one() {
  local t=$1 name work status=0
  name=$(basename "$t")
  work=$(mktemp -d)
  local args=("$work")
  [ -d "fuzz/corpus/$name" ] && args+=("fuzz/corpus/$name")
  "$t" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -timeout=30 -print_final_stats=0 \
    "${args[@]}" >"$work.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    printf '%s\nfuzz: %s FAILED\n' "$(tail -50 "$work.log")" "$name"
  else
    echo "fuzz: $name ran ${FUZZ_SECONDS}s clean"
  fi
  rm -rf "$work" "$work.log"
  return "$status"
}
export -f run_one
if ! printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$1"' _ {}; then
  echo "fuzz: a target failed (above)"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran clean"
