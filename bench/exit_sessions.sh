#!/usr/bin/env bash
# The network exit's session figures in the exit lab (bench/exit_sessions_linux.cc): N
# corvel sessions one after the other through the relay double and one exit, the set-up
# rate, the CPU time per set-up, the resident memory of one idle session, and one
# session's bulk download against a plain TLS stream over the client's link.
# A benchmark, not a test: it prints figures and judges nothing.
# Run as root after a build (build/release):
#   bash bench/exit_sessions.sh [SESSIONS] [TCP_SEND_PROFILE]   (defaults 5 and 0)
set -euo pipefail
cd "$(dirname "$0")/.."
sessions=${1:-5}
send_profile=${2:-0}
cmake --build build/release --target exit_sessions corvel tls_stream >/dev/null
build/release/bench/exit_sessions "$sessions" "$PWD/build/release/bench/tls_stream" "$send_profile"
