#include "ternwick/packetgateway/tcp_pump_diagnostics.h"

#include <algorithm>

#include "internal/netio/io_errors.h"
#include "internal/runtime/context.h"
#include "ternwick/netstack/errors.h"
#include "ternwick/packetgateway/native_conn.h"

namespace velora::packetgateway {

using std::chrono::steady_clock;

namespace {

int64_t pumpNanosSince(steady_clock::time_point start, steady_clock::time_point now) {
  return std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count(), 0);
}

}  // namespace

TCPPumpErrorCode tcpPumpErrorCode(const Error& err) {
  if (!err) return kPumpNoError;
  if (err.Is(kErrEndOfStream) || err.Is(kErrEOF)) return kPumpEndOfStream;
  if (err.Is(kErrCanceled)) return kPumpCanceled;
  if (err.Is(kErrDeadlineExceeded) || err.Is(kErrDeadline) || err.Is(kErrIOTimeout) || err.Is(netstack::kErrTimeout)) {
    return kPumpDeadline;
  }
  if (err.Is(kErrClosedConn)) return kPumpClosed;
  if (err.Is(kErrShortWrite)) return kPumpShortWrite;
  return kPumpOtherError;
}

steady_clock::time_point tcpPumpDirection::begin(TCPPumpPhase phase) {
  const auto now = steady_clock::now();
  std::lock_guard lock(mu_);
  value_.Phase = phase;
  value_.PhaseStartedElapsedNanos = elapsed(now);
  switch (phase) {
    case kPumpReading:
      value_.ReadPending = true;
      value_.ReadCalls++;
      break;
    case kPumpPacing:
      value_.PaceCalls++;
      break;
    case kPumpWriting:
      value_.WritePending = true;
      value_.WriteCalls++;
      break;
    default:
      break;
  }
  return now;
}

void tcpPumpDirection::readReturned(steady_clock::time_point start, int64_t n, const Error& err) {
  const auto now = steady_clock::now();
  const int64_t took = pumpNanosSince(start, now);
  std::lock_guard lock(mu_);
  TCPPumpDirectionDiagnostics& v = value_;
  v.ReadPending = false;
  v.ReadReturns++;
  v.ReadDurationNanos += took;
  v.ReadMaxNanos = std::max(v.ReadMaxNanos, took);
  v.LastReadBytes = n;
  v.LastReadReturnedElapsedNanos = elapsed(now);
  v.LastReadDurationNanos = took;
  v.LastReadError = tcpPumpErrorCode(err);
  if (n > 0) {
    v.ReadBytes += uint64_t(n);
    v.PendingWriteBytes = n;
    v.LastReadProgressElapsedNanos = v.LastProgressElapsedNanos = elapsed(now);
  }
  v.Phase = kPumpBetweenCalls;
  v.PhaseStartedElapsedNanos = elapsed(now);
}

void tcpPumpDirection::writeReturned(steady_clock::time_point start, int64_t n, int64_t remaining, const Error& err) {
  const auto now = steady_clock::now();
  const int64_t took = pumpNanosSince(start, now);
  std::lock_guard lock(mu_);
  TCPPumpDirectionDiagnostics& v = value_;
  v.WritePending = false;
  v.WriteReturns++;
  v.WriteDurationNanos += took;
  v.WriteMaxNanos = std::max(v.WriteMaxNanos, took);
  v.LastWriteBytes = n;
  v.LastWriteReturnedElapsedNanos = elapsed(now);
  v.LastWriteDurationNanos = took;
  v.LastWriteError = tcpPumpErrorCode(err);
  v.PendingWriteBytes = remaining;
  if (n > 0) {
    v.WriteBytes += uint64_t(n);
    v.LastWriteProgressElapsedNanos = v.LastProgressElapsedNanos = elapsed(now);
  }
  v.Phase = kPumpBetweenCalls;
  v.PhaseStartedElapsedNanos = elapsed(now);
}

void tcpPumpDirection::paceReturned(steady_clock::time_point start) {
  const auto now = steady_clock::now();
  const int64_t took = pumpNanosSince(start, now);
  std::lock_guard lock(mu_);
  value_.PaceReturns++;
  value_.PaceDurationNanos += took;
  value_.PaceMaxNanos = std::max(value_.PaceMaxNanos, took);
  value_.Phase = kPumpBetweenCalls;
  value_.PhaseStartedElapsedNanos = elapsed(now);
}

void tcpPumpDirection::finish(TCPPumpPhase phase, const Error& err) {
  const auto now = steady_clock::now();
  std::lock_guard lock(mu_);
  value_.Completed = true;
  value_.ReadPending = value_.WritePending = false;
  value_.PhaseStartedElapsedNanos = elapsed(now);
  if (err) {
    value_.Phase = kPumpFailed;
    value_.FailurePhase = phase;
    value_.TerminalError = tcpPumpErrorCode(err);
  } else {
    value_.Phase = kPumpCompleted;
  }
}

TCPPumpDirectionDiagnostics tcpPumpDirection::snapshot() const {
  std::lock_guard lock(mu_);
  return value_;
}

TCPPumpDiagnostics snapshotPumps(const tcpPumpDiagnostics* pumps) {
  if (!pumps) return {};
  return {true, pumps->nativeToVirtual.snapshot(), pumps->virtualToNative.snapshot()};
}

}  // namespace velora::packetgateway
