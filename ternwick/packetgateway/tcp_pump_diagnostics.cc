/*
 * Keeps a live record of each copy direction of a TCP flow. begin opens a phase and returns its
 * start time, which the caller hands back to the matching returned method so that the duration can
 * be added up; finish closes the direction. Every update and the copy made by snapshot hold the
 * direction's lock, so a reader sees no half-written record. Moments are stored as nanoseconds
 * since the direction's origin.
 */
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
  // Clamped at zero so that a start later than `now` cannot subtract from the duration totals.
  return std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count(), 0);
}

}  // namespace

TCPPumpErrorCode tcpPumpErrorCode(const Error& err) {
  if (!err) return kPumpNoError;
  if (err.Is(kErrEndOfStream) || err.Is(kErrEOF)) return kPumpEndOfStream;
  if (err.Is(kErrCanceled)) return kPumpCanceled;
  // The runtime, I/O and netstack layers have timeout errors of their own; they all fold into one
  // code here.
  if (err.Is(kErrDeadlineExceeded) || err.Is(kErrDeadline) || err.Is(kErrIOTimeout) || err.Is(netstack::kErrTimeout)) {
    return kPumpDeadline;
  }
  if (err.Is(kErrClosedConn)) return kPumpClosed;
  if (err.Is(kErrShortWrite)) return kPumpShortWrite;
  return kPumpOtherError;
}

// Call counters rise here and return counters in the matching returned method, so a read or write
// in flight shows as one more call than returns, with its pending flag set. Pacing has the
// counters but no flag.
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

namespace {

// The fields of one kind of call (read or write) in a direction's record.
struct pumpCallFields {
  // Pointers to members let pumpCallReturned serve reads and writes with one body.
  bool TCPPumpDirectionDiagnostics::*pending;
  uint64_t TCPPumpDirectionDiagnostics::*returns, TCPPumpDirectionDiagnostics::*bytes;
  int64_t TCPPumpDirectionDiagnostics::*total, TCPPumpDirectionDiagnostics::*max, TCPPumpDirectionDiagnostics::*lastBytes,
      TCPPumpDirectionDiagnostics::*lastReturned, TCPPumpDirectionDiagnostics::*lastDuration,
      TCPPumpDirectionDiagnostics::*lastProgress;
  uint8_t TCPPumpDirectionDiagnostics::*lastError;
};

using pumpRecord = TCPPumpDirectionDiagnostics;
// The order must follow the members of pumpCallFields. Many neighbours share a type, so a swapped
// pair would still compile and would update the wrong field.
constexpr pumpCallFields kPumpReadFields{&pumpRecord::ReadPending,      &pumpRecord::ReadReturns,   &pumpRecord::ReadBytes,
                                     &pumpRecord::ReadDurationNanos, &pumpRecord::ReadMaxNanos,  &pumpRecord::LastReadBytes,
                                     &pumpRecord::LastReadReturnedElapsedNanos, &pumpRecord::LastReadDurationNanos,
                                     &pumpRecord::LastReadProgressElapsedNanos, &pumpRecord::LastReadError};
constexpr pumpCallFields kPumpWriteFields{&pumpRecord::WritePending,      &pumpRecord::WriteReturns,  &pumpRecord::WriteBytes,
                                      &pumpRecord::WriteDurationNanos, &pumpRecord::WriteMaxNanos, &pumpRecord::LastWriteBytes,
                                      &pumpRecord::LastWriteReturnedElapsedNanos, &pumpRecord::LastWriteDurationNanos,
                                      &pumpRecord::LastWriteProgressElapsedNanos, &pumpRecord::LastWriteError};

// A read or write returned `n` bytes at `now` after taking `took`.
void pumpCallReturned(pumpRecord& v, const pumpCallFields& f, int64_t now, int64_t took, int64_t n, const Error& err) {
  v.*f.pending = false;
  (v.*f.returns)++;
  v.*f.total += took;
  v.*f.max = std::max(v.*f.max, took);
  v.*f.lastBytes = n;
  v.*f.lastReturned = now;
  v.*f.lastDuration = took;
  v.*f.lastError = tcpPumpErrorCode(err);
  // A call that moved nothing leaves the progress times alone, so they date the last bytes moved.
  // An error that comes with n > 0 still counts as progress.
  if (n > 0) {
    v.*f.bytes += uint64_t(n);
    v.*f.lastProgress = v.LastProgressElapsedNanos = now;
  }
  v.Phase = kPumpBetweenCalls;
  v.PhaseStartedElapsedNanos = now;
}

}  // namespace

void tcpPumpDirection::readReturned(steady_clock::time_point start, int64_t n, const Error& err) {
  // Read before taking the lock, so that waiting for a snapshot is not added to the read's
  // duration.
  const auto now = steady_clock::now();
  std::lock_guard lock(mu_);
  pumpCallReturned(value_, kPumpReadFields, elapsed(now), pumpNanosSince(start, now), n, err);
  // Bytes read but not yet written: a read of 1,000 sets 1,000, and a write that reports 400
  // remaining leaves 400. An empty read keeps the old value.
  if (n > 0) value_.PendingWriteBytes = n;
}

void tcpPumpDirection::writeReturned(steady_clock::time_point start, int64_t n, int64_t remaining, const Error& err) {
  const auto now = steady_clock::now();
  std::lock_guard lock(mu_);
  pumpCallReturned(value_, kPumpWriteFields, elapsed(now), pumpNanosSince(start, now), n, err);
  value_.PendingWriteBytes = remaining;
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

// `phase` is recorded only with an error; on success FailurePhase and TerminalError keep their
// defaults. Both pending flags are cleared, so a call whose return was not reported does not look
// in flight for ever.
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
  // The directions are locked one after the other: each copy is consistent in itself, but the two
  // may show slightly different moments.
  return {true, pumps->nativeToVirtual.snapshot(), pumps->virtualToNative.snapshot()};
}

}  // namespace velora::packetgateway
