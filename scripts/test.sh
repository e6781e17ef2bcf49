#!/usr/bin/env bash
# The one test command: installs the dependencies, checks the include layers, builds
# everything, runs every test, then the sanitizer leg (ASan + UBSan with clang; the
# fuzzers share its tree), the Windows build with its tests under Wine (which also
# compiles each Windows file on its own with mingw-w64), the ThreadSanitizer leg of the
# threaded tests the other legs cannot judge and a short run of every fuzzer.
#   VELORA_SKIP_SANITIZE=1  skip the sanitizer legs
#   VELORA_SKIP_FUZZ=1      skip the fuzzers
#   VELORA_SKIP_WINDOWS=1   skip the Windows build and its tests under Wine; only the
#                           mingw-w64 compile check of the Windows files runs
set -euo pipefail
cd "$(dirname "$0")/.."

# Each leg prints its own time when it ends, and the last line sums them up.
leg_name="" leg_start=0 run_start=$SECONDS leg_times=()
leg() {
  leg_end
  leg_name=$1 leg_start=$SECONDS
  echo "== $leg_name"
}
leg_end() {
  [ -n "$leg_name" ] || return 0
  local took=$((SECONDS - leg_start))
  echo "-- $leg_name took $((took / 60)) min $((took % 60)) s"
  leg_times+=("$leg_name: $((took / 60))m$((took % 60))s")
  leg_name=""
}

leg "dependencies"
bash scripts/install-deps.sh
jobs=$(nproc)
# One test slot more than cores: the route monitor's lab sleeps in one of them for two minutes.
test_jobs=$((jobs + 1))
export CTEST_OUTPUT_ON_FAILURE=1
# Let clones in other folders (CI) reuse the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

# Runs a build's tests; the tests that failed run once more, and the leg passes only
# when they pass then. The namespace and terminal tests share this machine with
# everything else, so a first failure is printed loudly rather than hidden.
run_tests() {
  local dir=$1
  shift
  if ctest --test-dir "$dir" "$@"; then return 0; fi
  echo "!! FAILED ON FIRST RUN in $dir (listed above); running those tests once more"
  ctest --test-dir "$dir" --rerun-failed "$@"
}

# The later legs' compiling (the sanitizer tree, the Windows build with its cross-built
# libraries, the thread sanitizer's tree) starts once the release tree is built and runs
# beside the tests at idle priority (SCHED_IDLE): it takes only the processor time no
# test wants. The tests spend much of theirs waiting on timers, peers and namespaces, and
# on a machine with two cores that idle time is where much of this compiling fits. The
# trees build one after another in the order their legs need them, and each leg first
# waits for its own; the background work's output goes to build/beside-tests/.
tsan_tests=(desktop/gui/gui_app_test desktop/tunnel/session/advanced_session_test
  ternwick/host/ternwick_host_linux_test desktop/network/routesync/routesync_worker_test)
asan_build_pid="" windows_build_pid="" tsan_build_pid=""
stop_beside_tests() {
  local pid
  for pid in $asan_build_pid $windows_build_pid $tsan_build_pid; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
}
trap stop_beside_tests EXIT
# The background work is in sessions of its own, out of reach of the terminal's Ctrl-C.
trap 'exit 130' INT
trap 'exit 143' TERM
# idle NAME AFTER_PID COMMAND...: once the process AFTER_PID (if any) has ended, runs
# COMMAND at idle priority in a process group of its own (so an early exit stops all of
# it), logging to build/beside-tests/NAME.log.
idle() {
  local name=$1 after=$2
  shift 2
  setsid chrt --idle 0 bash -c 'while [ -n "$1" ] && kill -0 "$1" 2>/dev/null; do sleep 1; done
    shift; echo "started at $(date +%T)"; status=0; "$@" || status=$?
    echo "ended at $(date +%T)"; exit $status' _ "$after" "$@" >"build/beside-tests/$name.log" 2>&1 &
}
start_beside_tests() {
  mkdir -p build/beside-tests
  if [ "${VELORA_SKIP_SANITIZE:-0}" != 1 ]; then
    idle asan-build "" bash -c 'bash scripts/sanitizer-tree.sh >/dev/null && cmake --build build/asan -j "$1"' _ "$jobs"
    asan_build_pid=$!
  fi
  if [ "${VELORA_SKIP_WINDOWS:-0}" != 1 ]; then
    idle windows-build "$asan_build_pid" bash scripts/windows-build.sh
    windows_build_pid=$!
  fi
  if [ "${VELORA_SKIP_SANITIZE:-0}" != 1 ]; then
    idle tsan-build "${windows_build_pid:-$asan_build_pid}" bash scripts/thread-sanitizer-tree.sh "${tsan_tests[@]##*/}"
    tsan_build_pid=$!
  fi
}
# await NAME PID_VARIABLE: waits for background work; on failure prints the end of its log.
await() {
  local name=$1 pid=${!2} start=$SECONDS status=0
  wait "$pid" || status=$?
  printf -v "$2" ''
  if [ "$status" -ne 0 ]; then
    echo "!! $name failed beside the tests (exit $status); the end of build/beside-tests/$name.log:"
    tail -60 "build/beside-tests/$name.log"
    return "$status"
  fi
  echo "-- $name: built beside the earlier legs ($(head -1 "build/beside-tests/$name.log"), $(tail -1 "build/beside-tests/$name.log")); waited $((SECONDS - start)) s for it"
}

leg "include layers"
# Cheap, so first: no include may run up a layer (scripts/include-layers.txt); the
# checker's own fixture test first, so a checker that lets a planted fault through fails.
python3 -m unittest scripts/check_includes_test.py
python3 scripts/check-includes.py

leg "release build and tests"
# Line tables only (-g1): enough for stack traces, sanitizer reports and perf, and it
# takes about a quarter off the compile time of full debug information. Each target
# compiles as one unit (unity build), as in the other trees: the headers are parsed once
# per target instead of once per file, which takes about 40 % off a cold build.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORA_WERROR=ON \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build/release -j "$jobs"
start_beside_tests
run_tests build/release -j "$test_jobs" --timeout 900

if [ "${VELORA_SKIP_SANITIZE:-0}" != 1 ]; then
  leg "sanitizer build and tests"
  await asan-build asan_build_pid
  (
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
    run_tests build/asan -j "$test_jobs" --timeout 1800
  )
fi

if [ "${VELORA_SKIP_WINDOWS:-0}" != 1 ]; then
  # Built beside the earlier legs (scripts/windows-build.sh: the libraries are
  # cross-built once per machine, cached in /var/cache/velora-mingw). That build compiles
  # each *_win.cc on its own with warnings as errors, and the compile check takes the few
  # it does not: the check is part of this leg.
  leg "windows build and tests under Wine"
  # The leg ends with how many Windows functions ran; the counter's own test first.
  python3 -m unittest scripts/windows_coverage_test.py
  await windows-build windows_build_pid
  VELORA_WINDOWS_BUILT=1 bash scripts/windows-test.sh
else
  leg "windows compile check"
  bash scripts/check-windows-build.sh
fi

if [ "${VELORA_SKIP_SANITIZE:-0}" != 1 ]; then
  # Only the tests whose threads the other legs cannot judge: the desktop controller's.
  leg "thread sanitizer leg"
  await tsan-build tsan_build_pid
  for test in "${tsan_tests[@]}"; do
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "build/tsan/$test"
  done
fi

if [ "${VELORA_SKIP_FUZZ:-0}" != 1 ]; then
  leg "fuzzers"
  bash scripts/fuzz.sh
fi
leg_end
echo "all legs passed in $(((SECONDS - run_start) / 60)) min $(((SECONDS - run_start) % 60)) s (${leg_times[*]})"
